// SipHash with 128-bit output, keyed with two 64-bit words, over a byte stream fed in pieces.
//
// SipHash-c-d: c compression rounds per 8-byte block, d finalisation rounds; the engine uses
// SipHash-1-3. The 128-bit mode differs from the 64-bit one by the constant 0xee folded into v1
// at the start and into v2 before finalisation, and a second finalisation (0xdd into v1) for the
// high word. The result is the 16 output bytes read as a little-endian number: the first output
// word is the low half.
//
// The state keeps the partial block in `tail_` and the total length, so how the stream is split
// into writes makes no difference. Writes of whole machine words take the shift path below
// instead of a byte loop, which is what the column-at-a-time hashing of batches feeds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "telva_arrow/common/u128.hpp"

// The hashing loops feed each cell through a handful of these calls; they must melt into the loop.
#define TELVA_SIP_INLINE [[gnu::always_inline]] inline

namespace telva_arrow::hashing {

static_assert(std::endian::native == std::endian::little,
              "the canonical encoding writes integers in the machine's byte order");

template <int C, int D>
class SipHash128 {
 public:
  SipHash128() noexcept = default;
  SipHash128(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL ^ 0xee),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // The low `nbytes` bytes of `x` (1 to 8; the bytes above must be zero), in little-endian
  // order.
  TELVA_SIP_INLINE void write_word(std::uint64_t x, unsigned nbytes) noexcept {
    const unsigned ntail = static_cast<unsigned>(length_ & 7);
    length_ += nbytes;
    tail_ |= x << (8 * ntail);
    if (ntail + nbytes >= 8) {
      compress(tail_);
      tail_ = ntail == 0 ? 0 : x >> (8 * (8 - ntail));
    }
  }

  TELVA_SIP_INLINE void write_u8(std::uint8_t x) noexcept { write_word(x, 1); }
  TELVA_SIP_INLINE void write_u32(std::uint32_t x) noexcept { write_word(x, 4); }
  // A whole word always completes exactly one block, wherever the stream stands: no branch.
  TELVA_SIP_INLINE void write_u64(std::uint64_t x) noexcept {
    const unsigned shift = 8 * static_cast<unsigned>(length_ & 7);
    length_ += 8;
    compress(tail_ | (x << shift));
    tail_ = (x >> 1) >> (63 - shift);  // x >> (64 - shift), and 0 when shift is 0
  }
  // 16 bytes, two's complement, little-endian.
  TELVA_SIP_INLINE void write_i128(__int128 x) noexcept {
    const auto u = static_cast<unsigned __int128>(x);
    write_u64(static_cast<std::uint64_t>(u));
    write_u64(static_cast<std::uint64_t>(u >> 64));
  }

  TELVA_SIP_INLINE void write_bytes(const std::uint8_t* data, std::size_t size) noexcept {
    while (size >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data, 8);
      write_u64(word);
      data += 8;
      size -= 8;
    }
    if (size > 0) {
      std::uint64_t word = 0;
      std::memcpy(&word, data, size);
      write_word(word, static_cast<unsigned>(size));
    }
  }

  // The whole state as plain words, so that the lane-parallel hashing (lane_hashing.hpp), which
  // keeps the states of many rows side by side, can hand a state to and from this class.
  struct Words {
    std::uint64_t v0, v1, v2, v3, tail, length;
  };
  TELVA_SIP_INLINE Words words() const noexcept { return {v0_, v1_, v2_, v3_, tail_, length_}; }
  TELVA_SIP_INLINE static SipHash128 from_words(const Words& w) noexcept {
    SipHash128 s;
    s.v0_ = w.v0;
    s.v1_ = w.v1;
    s.v2_ = w.v2;
    s.v3_ = w.v3;
    s.tail_ = w.tail;
    s.length_ = w.length;
    return s;
  }

  TELVA_SIP_INLINE u128 finish() const noexcept {
    SipHash128 s = *this;
    const std::uint64_t b = (s.length_ << 56) | s.tail_;
    s.v3_ ^= b;
    for (int i = 0; i < C; ++i) s.round();
    s.v0_ ^= b;
    s.v2_ ^= 0xee;
    for (int i = 0; i < D; ++i) s.round();
    const std::uint64_t low = s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    s.v1_ ^= 0xdd;
    for (int i = 0; i < D; ++i) s.round();
    const std::uint64_t high = s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    return (static_cast<u128>(high) << 64) | low;
  }

 private:
  TELVA_SIP_INLINE void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  TELVA_SIP_INLINE void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0, v1_ = 0, v2_ = 0, v3_ = 0;
  std::uint64_t tail_ = 0;    // bytes of the unfinished block, first byte lowest
  std::uint64_t length_ = 0;  // bytes written so far
};

using SipHash13 = SipHash128<1, 3>;

}  // namespace telva_arrow::hashing
