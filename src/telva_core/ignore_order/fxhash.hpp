// The fixed, unseeded hasher behind every hash table of the ignore-order matching. It is cheap
// (one rotate, xor and multiply per word) and deterministic; no output order depends on it, so
// the lack of a seed only matters for lookup speed, never for results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace telva_core::ignore_order {

class FxHasher {
 public:
  static constexpr uint64_t kSeed = 0x517cc1b727220a95ULL;

  void add(uint64_t word) noexcept { state_ = (rotl5(state_) ^ word) * kSeed; }

  void write_u8(uint8_t v) noexcept { add(v); }
  void write_u32(uint32_t v) noexcept { add(v); }
  void write_u64(uint64_t v) noexcept { add(v); }
  void write_i64(int64_t v) noexcept { add(static_cast<uint64_t>(v)); }
  void write_usize(size_t v) noexcept { add(static_cast<uint64_t>(v)); }
  void write_u128(unsigned __int128 v) noexcept {
    add(static_cast<uint64_t>(v));
    add(static_cast<uint64_t>(v >> 64));
  }
  void write_i128(__int128 v) noexcept { write_u128(static_cast<unsigned __int128>(v)); }

  void write_bytes(const void* data, size_t len) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len >= 8) {
      uint64_t word = 0;
      for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
      add(word);
      p += 8;
      len -= 8;
    }
    for (size_t i = 0; i < len; ++i) add(p[i]);
  }
  void write_bytes(std::string_view bytes) noexcept { write_bytes(bytes.data(), bytes.size()); }

  uint64_t finish() const noexcept { return state_; }

 private:
  static uint64_t rotl5(uint64_t x) noexcept { return (x << 5) | (x >> 59); }
  uint64_t state_ = 0;
};

// A full avalanche, so that every bit of a hash depends on every bit of its input: FxHasher's
// state alone leaves the low bits, which pick the slots, weak. The identity hashes of list items
// taken from Python objects and from values must agree, so both are finished with this one.
inline uint64_t mix(uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace telva_core::ignore_order
