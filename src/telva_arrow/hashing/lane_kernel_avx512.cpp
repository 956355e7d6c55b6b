// The lane kernel built for AVX-512 (foundation and doubleword/quadword instructions): eight rows
// per vector. Only reached when the CPU reports these instructions (lane_hashing.cpp).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "telva_arrow/hashing/cell_tags.hpp"
#include "telva_arrow/hashing/lane_hashing.hpp"

// Everything from here on is compiled for AVX-512; every header is included above, so no inline
// function of a shared header is compiled for it and chosen by the linker for other callers.
#pragma GCC target("avx512f,avx512dq")

namespace telva_arrow::hashing::lanes {
namespace {

struct Avx512 {
  static constexpr int W = 8;
  typedef std::uint64_t U __attribute__((vector_size(64)));
  typedef std::int64_t I __attribute__((vector_size(64)));
  typedef double D __attribute__((vector_size(64)));
  [[gnu::always_inline]] static inline bool any(I mask) {
    const auto m = __builtin_bit_cast(__m512i, mask);
    return _mm512_test_epi64_mask(m, m) != 0;
  }
  [[gnu::always_inline]] static inline U gather(const std::uint8_t* base, U offsets, I mask) {
    const auto m = __builtin_bit_cast(__m512i, mask);
    const __m512i words =
        _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), _mm512_test_epi64_mask(m, m),
                                    __builtin_bit_cast(__m512i, offsets), base, 1);
    return __builtin_bit_cast(U, words);
  }
};

#include "telva_arrow/hashing/lane_kernel.hpp"

}  // namespace

const KernelOps& avx512_ops() noexcept {
  return LaneKernel<Avx512>::kOps;
}

}  // namespace telva_arrow::hashing::lanes
