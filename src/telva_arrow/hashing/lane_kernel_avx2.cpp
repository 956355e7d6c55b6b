// The lane kernel built for AVX2: four rows per vector. Only reached when the CPU reports AVX2
// (lane_hashing.cpp).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "telva_arrow/hashing/cell_tags.hpp"
#include "telva_arrow/hashing/lane_hashing.hpp"

// Everything from here on is compiled for AVX2; every header is included above, so no inline
// function of a shared header is compiled for it and chosen by the linker for other callers.
#pragma GCC target("avx2")

namespace telva_arrow::hashing::lanes {
namespace {

struct Avx2 {
  static constexpr int W = 4;
  typedef std::uint64_t U __attribute__((vector_size(32)));
  typedef std::int64_t I __attribute__((vector_size(32)));
  typedef double D __attribute__((vector_size(32)));
  [[gnu::always_inline]] static inline bool any(I mask) {
    const auto m = __builtin_bit_cast(__m256i, mask);
    return _mm256_testz_si256(m, m) == 0;
  }
  [[gnu::always_inline]] static inline U gather(const std::uint8_t* base, U offsets, I mask) {
    const __m256i words = _mm256_mask_i64gather_epi64(
        _mm256_setzero_si256(), reinterpret_cast<const long long*>(base),
        __builtin_bit_cast(__m256i, offsets), __builtin_bit_cast(__m256i, mask), 1);
    return __builtin_bit_cast(U, words);
  }
};

#include "telva_arrow/hashing/lane_kernel.hpp"

}  // namespace

const KernelOps& avx2_ops() noexcept {
  return LaneKernel<Avx2>::kOps;
}

}  // namespace telva_arrow::hashing::lanes
