// The lane kernels' code, written once over the vector width. Each kernel file includes this
// header after switching its instruction set on and inside an anonymous namespace, and
// instantiates `LaneKernel` with its own `Isa`, so every function here is compiled once per
// instruction set with internal linkage and no copy can stand in for another at link time.
//
// `Isa` provides: `W` (lanes), `U` (W x std::uint64_t), `I` (W x std::int64_t, also the type of
// lane masks: all bits set or none), `D` (W x double), `static bool any(I mask)` and
// `static U gather(const std::uint8_t* base, U offsets, I mask)` (8 bytes from base + offsets[l]
// on the lanes of the mask, 0 on the others).
//
// Nothing here calls a function compiled for the default instruction set with vector arguments;
// everything is inlined into the three entry points.
//
// The byte stream each lane consumes is the canonical encoding of cell_encoding.hpp. A cell is
// written as up to three little-endian words of n0, n1, n2 bytes (each word's bytes above its n
// are zero), appended to the lane's stream; a null cell is the one byte 0x00.
#pragma once

#include <cstdint>
#include <cstring>

#include "telva_arrow/hashing/cell_tags.hpp"
#include "telva_arrow/hashing/lane_hashing.hpp"

#define TELVA_LANE_INLINE [[gnu::always_inline]] inline

template <class Isa>
struct LaneKernel {
  static constexpr int W = Isa::W;
  using U = typename Isa::U;
  using I = typename Isa::I;
  using D = typename Isa::D;
  using LaneStates = telva_arrow::hashing::lanes::LaneStates;
  using LaneColumn = telva_arrow::hashing::lanes::LaneColumn;
  using CellKind = telva_arrow::hashing::lanes::CellKind;

  static_assert(telva_arrow::hashing::lanes::kChunkRows % W == 0, "whole groups per chunk");

  static constexpr std::uint8_t kTagInt = telva_arrow::hashing::kTagInt;
  static constexpr std::uint8_t kTagFloat = telva_arrow::hashing::kTagFloat;
  static constexpr std::uint8_t kTagDate = telva_arrow::hashing::kTagDate;
  static constexpr std::uint64_t kCanonicalNan = telva_arrow::hashing::kCanonicalNan;

  struct State {
    U v0, v1, v2, v3, tail, length;
  };

  TELVA_LANE_INLINE static U splat(std::uint64_t x) { return U{} + x; }

  TELVA_LANE_INLINE static U iota() {
    U v{};
    for (int l = 0; l < W; ++l) v[l] = static_cast<std::uint64_t>(l);
    return v;
  }

  TELVA_LANE_INLINE static U select(I mask, U yes, U no) {
    return (yes & __builtin_bit_cast(U, mask)) | (no & ~__builtin_bit_cast(U, mask));
  }

  TELVA_LANE_INLINE static U rotl(U x, int bits) { return (x << bits) | (x >> (64 - bits)); }

  TELVA_LANE_INLINE static void round(U& v0, U& v1, U& v2, U& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  TELVA_LANE_INLINE static State load(const LaneStates& st, std::int64_t g) {
    State s;
    std::memcpy(&s.v0, st.v0 + g, sizeof(U));
    std::memcpy(&s.v1, st.v1 + g, sizeof(U));
    std::memcpy(&s.v2, st.v2 + g, sizeof(U));
    std::memcpy(&s.v3, st.v3 + g, sizeof(U));
    std::memcpy(&s.tail, st.tail + g, sizeof(U));
    std::memcpy(&s.length, st.length + g, sizeof(U));
    return s;
  }

  TELVA_LANE_INLINE static void store(LaneStates& st, std::int64_t g, const State& s) {
    std::memcpy(st.v0 + g, &s.v0, sizeof(U));
    std::memcpy(st.v1 + g, &s.v1, sizeof(U));
    std::memcpy(st.v2 + g, &s.v2, sizeof(U));
    std::memcpy(st.v3 + g, &s.v3, sizeof(U));
    std::memcpy(st.tail + g, &s.tail, sizeof(U));
    std::memcpy(st.length + g, &s.length, sizeof(U));
  }

  // ---- Appending bytes to each lane's stream ----

  // Eight bytes on every lane: exactly one block completes on each, wherever its stream stands.
  TELVA_LANE_INLINE static void append_word(State& s, U x) {
    const U shift = (s.length & 7) << 3;
    const U block = s.tail | (x << shift);
    s.v3 ^= block;
    round(s.v0, s.v1, s.v2, s.v3);
    s.v0 ^= block;
    s.tail = (x >> 1) >> (63 - shift);  // x >> (64 - shift), and 0 when shift is 0
    s.length += 8;
  }

  // n[l] bytes (0 to 8) of x on lane l; the bytes of x above n[l] are zero. A lane whose block
  // does not complete keeps its state; the round runs only when some lane's block completes.
  TELVA_LANE_INLINE static void append(State& s, U x, U n) {
    const U fill = s.length & 7;
    const U shift = fill << 3;
    const U joined = s.tail | (x << shift);
    const I completes = (fill + n) >= 8;
    if (Isa::any(completes)) {
      U a0 = s.v0, a1 = s.v1, a2 = s.v2, a3 = s.v3 ^ joined;
      round(a0, a1, a2, a3);
      a0 ^= joined;
      s.v0 = select(completes, a0, s.v0);
      s.v1 = select(completes, a1, s.v1);
      s.v2 = select(completes, a2, s.v2);
      s.v3 = select(completes, a3, s.v3);
      s.tail = select(completes, (x >> 1) >> (63 - shift), joined);
    } else {
      s.tail = joined;
    }
    s.length += n;
  }

  template <int N>
  TELVA_LANE_INLINE static void append_const(State& s, U x) {
    if constexpr (N == 8) {
      append_word(s, x);
    } else if constexpr (N > 0) {
      append(s, x, splat(N));
    }
  }

  // A cell of N0 + N1 + N2 bytes on every lane whose `valid` bit is set, the null tag on the
  // others.
  template <int N0, int N1, int N2>
  TELVA_LANE_INLINE static void cell(State& s, U c0, U c1, U c2, bool all_valid, I valid) {
    if (all_valid) {
      append_const<N0>(s, c0);
      append_const<N1>(s, c1);
      append_const<N2>(s, c2);
      return;
    }
    const U zero{};
    append(s, select(valid, c0, zero), select(valid, splat(N0), splat(1)));
    if constexpr (N1 > 0) append(s, select(valid, c1, zero), select(valid, splat(N1), zero));
    if constexpr (N2 > 0) append(s, select(valid, c2, zero), select(valid, splat(N2), zero));
  }

  // ---- Reading a group of rows ----

  // Bits bit..bit+lanes-1 of a bitmap, lowest first; reads only the bytes those bits are in.
  TELVA_LANE_INLINE static std::uint32_t bits_at(const std::uint8_t* bitmap, std::int64_t bit,
                                                 int lanes) {
    const std::int64_t byte = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint32_t bits = bitmap[byte];
    if (shift + static_cast<unsigned>(lanes) > 8) bits |= std::uint32_t{bitmap[byte + 1]} << 8;
    return bits >> shift;
  }

  // The validity of rows r..r+lanes-1 as a lane mask, and whether all of them are valid.
  TELVA_LANE_INLINE static I valid_mask(const LaneColumn& c, std::int64_t r, int lanes,
                                        bool& all_valid) {
    if (c.validity == nullptr) {
      all_valid = true;
      return ~I{};
    }
    const std::uint32_t bits = bits_at(c.validity, c.offset + r, lanes);
    all_valid = (bits | ~((std::uint32_t{1} << lanes) - 1)) == ~std::uint32_t{0};
    return ((splat(bits) >> iota()) & 1) != 0;
  }

  // W values from rows r..: a lane past the last real row repeats it, so nothing is read beyond.
  template <class T>
  TELVA_LANE_INLINE static auto load_values(const T* p, std::int64_t r, int lanes) {
    typedef T Narrow __attribute__((vector_size(sizeof(T) * W)));
    Narrow v;
    if (lanes == W) {
      std::memcpy(&v, p + r, sizeof v);
    } else {
      for (int l = 0; l < W; ++l) v[l] = p[r + (l < lanes ? l : lanes - 1)];
    }
    return v;
  }

  template <class T>
  TELVA_LANE_INLINE static I load_signed(const void* values, std::int64_t r, int lanes) {
    return __builtin_convertvector(load_values(static_cast<const T*>(values), r, lanes), I);
  }

  template <class T>
  TELVA_LANE_INLINE static U load_unsigned(const void* values, std::int64_t r, int lanes) {
    return __builtin_convertvector(load_values(static_cast<const T*>(values), r, lanes), U);
  }

  // ---- Cell encoders ----

  // Tag 0x01 and the 16-byte two's complement of the 64-bit value x, whose high word is hi.
  TELVA_LANE_INLINE static void int_cell(State& s, U x, U hi, bool all_valid, I valid) {
    cell<8, 8, 1>(s, splat(kTagInt) | (x << 8), (x >> 56) | (hi << 8), hi >> 56, all_valid, valid);
  }

  // Tag, optional zone byte (zone >= 0), then the 128-bit value (lo, hi).
  TELVA_LANE_INLINE static void scaled_cell(State& s, std::uint8_t tag, int zone, U lo, U hi,
                                            bool all_valid, I valid) {
    if (zone >= 0) {
      const U head = splat(tag | (static_cast<std::uint64_t>(zone) << 8));
      cell<8, 8, 2>(s, head | (lo << 16), (lo >> 48) | (hi << 16), hi >> 48, all_valid, valid);
    } else {
      cell<8, 8, 1>(s, splat(tag) | (lo << 8), (lo >> 56) | (hi << 8), hi >> 56, all_valid, valid);
    }
  }

  // The exact 128-bit product of signed 64-bit values and a factor below 2^31.
  TELVA_LANE_INLINE static void scale(I v, std::int64_t factor, U& lo, U& hi) {
    if (factor == 1) {
      lo = __builtin_bit_cast(U, v);
      hi = __builtin_bit_cast(U, v >> 63);
      return;
    }
    const I upper = (v >> 32) * factor;  // exact: |v >> 32| < 2^31
    const U lower = (__builtin_bit_cast(U, v) & 0xFFFFFFFFULL) * static_cast<std::uint64_t>(factor);
    lo = (__builtin_bit_cast(U, upper) << 32) + lower;
    const I carry = lo < lower;  // all bits set where the low words' sum wrapped
    hi = __builtin_bit_cast(U, upper >> 32) - __builtin_bit_cast(U, carry);
  }

  // Floats: NaN as tag 0x02 and the canonical bits; whole values of magnitude at most 2^53 as the
  // integer; everything else as tag 0x02 and its own bits.
  TELVA_LANE_INLINE static void float_cell(State& s, D d, bool all_valid, I valid) {
    const U bits = __builtin_bit_cast(U, d);
    const U magnitude_bits = bits & 0x7FFFFFFFFFFFFFFFULL;
    const I nan = magnitude_bits > 0x7FF0000000000000ULL;  // all exponent bits and a payload
    const D magnitude = __builtin_bit_cast(D, magnitude_bits);
    const I small = magnitude <= 9007199254740992.0;  // false for NaN
    const U clamped_bits = select(small, bits, U{});
    const D clamped = __builtin_bit_cast(D, clamped_bits);
    const I whole_value = __builtin_convertvector(clamped, I);  // exact below 2^53
    const I whole = small & (__builtin_convertvector(whole_value, D) == clamped);
    const U float_bits = select(nan, splat(kCanonicalNan), bits);
    const U f0 = splat(kTagFloat) | (float_bits << 8);
    const U f1 = float_bits >> 56;
    const U x = __builtin_bit_cast(U, whole_value);
    const U hi = __builtin_bit_cast(U, whole_value >> 63);
    const U i0 = splat(kTagInt) | (x << 8);
    const U i1 = (x >> 56) | (hi << 8);
    const U i2 = hi >> 56;
    if (!Isa::any(whole & valid)) {
      cell<8, 1, 0>(s, f0, f1, U{}, all_valid, valid);
    } else if (all_valid && !Isa::any(~whole)) {
      cell<8, 8, 1>(s, i0, i1, i2, true, valid);
    } else {
      const U zero{};
      const I whole_valid = whole & valid;
      append(s, select(valid, select(whole, i0, f0), zero), select(valid, splat(8), splat(1)));
      append(s, select(valid, select(whole, i1, f1), zero),
             select(valid, select(whole, splat(8), splat(1)), zero));
      append(s, select(whole_valid, i2, zero), select(whole_valid, splat(1), zero));
    }
  }

  // Bytes q..q+n-1 (n from 1 to 7) of a buffer from `begin` to `end`, read without touching
  // anything outside it.
  TELVA_LANE_INLINE static std::uint64_t partial_word(const std::uint8_t* q, std::uint64_t n,
                                                      const std::uint8_t* begin,
                                                      const std::uint8_t* end) {
    std::uint64_t word = 0;
    if (end - q >= 8) {
      std::memcpy(&word, q, 8);
      return word & ((std::uint64_t{1} << (8 * n)) - 1);
    }
    if (q + n - begin >= 8) {
      std::memcpy(&word, q + n - 8, 8);
      return word >> (8 * (8 - n));
    }
    for (std::uint64_t i = 0; i < n; ++i) word |= std::uint64_t{q[i]} << (8 * i);
    return word;
  }

  // Tag, u64 length, bytes: every lane's bytes a word at a time, a lane that has run out of
  // bytes taking none. Full words are gathered from their strings; a lane's last partial word is
  // gathered as the 8 bytes that end where its string ends and shifted down, except where those
  // would start before the data buffer, which only the strings in its first 7 bytes can meet.
  template <class Offset>
  TELVA_LANE_INLINE static void binary_cells(const LaneColumn& c, std::int64_t begin,
                                             std::int64_t rows, LaneStates& st) {
    const Offset* offsets = static_cast<const Offset*>(c.values);
    const std::uint8_t* data_end = c.data + c.data_bytes;
    for (std::int64_t g = 0; g < rows; g += W) {
      const int lanes = static_cast<int>(rows - g < W ? rows - g : W);
      const std::int64_t r = begin + g;
      State s = load(st, g);
      bool all_valid = true;
      const I valid = valid_mask(c, r, lanes, all_valid);
      const I first = load_signed<Offset>(offsets, r, lanes);
      const I last = load_signed<Offset>(offsets + 1, r, lanes);
      const U start = __builtin_bit_cast(U, first);
      const U size = select(valid, __builtin_bit_cast(U, last - first), U{});
      cell<8, 1, 0>(s, splat(c.tag) | (size << 8), size >> 56, U{}, all_valid, valid);
      std::uint64_t longest = 0;
      for (int l = 0; l < W; ++l) longest = size[l] > longest ? size[l] : longest;
      for (std::uint64_t at = 0; at < longest; at += 8) {
        const I has = size > at;
        const U left = select(has, size - at, U{});
        const I full = left >= 8;
        const I partial = has & ~full;
        const U end = start + at + left;  // where each lane's bytes of this word end
        if (Isa::any(partial & (end < 8))) {
          // A short string at the very start of the data buffer: read it byte by byte.
          U word{};
          for (int l = 0; l < W; ++l) {
            const std::uint8_t* q = c.data + start[l] + at;
            if (left[l] >= 8) {
              std::uint64_t whole;
              std::memcpy(&whole, q, 8);
              word[l] = whole;
            } else if (left[l] > 0) {
              word[l] = partial_word(q, left[l], c.data, data_end);
            }
          }
          append(s, word, select(full, splat(8), left));
          continue;
        }
        const U address = select(full, start + at, end - 8);
        U word = Isa::gather(c.data, address, has);
        word = select(full, word, word >> select(partial, (8 - left) << 3, U{}));
        if (Isa::any(~full)) {
          append(s, word, select(full, splat(8), left));
        } else {
          append_word(s, word);
        }
      }
      store(st, g, s);
    }
  }

  template <class Encode>
  TELVA_LANE_INLINE static void for_groups(const LaneColumn& c, std::int64_t begin,
                                           std::int64_t rows, LaneStates& st, Encode encode) {
    for (std::int64_t g = 0; g < rows; g += W) {
      const int lanes = static_cast<int>(rows - g < W ? rows - g : W);
      State s = load(st, g);
      bool all_valid = true;
      const I valid = valid_mask(c, begin + g, lanes, all_valid);
      encode(s, begin + g, lanes, all_valid, valid);
      store(st, g, s);
    }
  }

  template <class T>
  TELVA_LANE_INLINE static void signed_cells(const LaneColumn& c, std::int64_t begin,
                                             std::int64_t rows, LaneStates& st) {
    for_groups(c, begin, rows, st, [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
      const I v = load_signed<T>(c.values, r, lanes);
      int_cell(s, __builtin_bit_cast(U, v), __builtin_bit_cast(U, v >> 63), all, valid);
    });
  }

  template <class T>
  TELVA_LANE_INLINE static void unsigned_cells(const LaneColumn& c, std::int64_t begin,
                                               std::int64_t rows, LaneStates& st) {
    for_groups(c, begin, rows, st, [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
      int_cell(s, load_unsigned<T>(c.values, r, lanes), U{}, all, valid);
    });
  }

  // ---- The entry points: every call below is inlined into them ----

  [[gnu::flatten]] static void feed(const LaneColumn& c, std::int64_t begin, std::int64_t rows,
                                    LaneStates& st) noexcept {
    switch (c.kind) {
      case CellKind::Null:
        for (std::int64_t g = 0; g < rows; g += W) {
          State s = load(st, g);
          append_const<1>(s, U{});
          store(st, g, s);
        }
        return;
      case CellKind::Boolean:
        for_groups(c, begin, rows, st,
                   [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
                     const auto* bitmap = static_cast<const std::uint8_t*>(c.values);
                     const U bit = (splat(bits_at(bitmap, c.offset + r, lanes)) >> iota()) & 1;
                     int_cell(s, bit, U{}, all, valid);
                   });
        return;
      case CellKind::Signed:
        switch (c.width) {
          case 1:
            return signed_cells<std::int8_t>(c, begin, rows, st);
          case 2:
            return signed_cells<std::int16_t>(c, begin, rows, st);
          case 4:
            return signed_cells<std::int32_t>(c, begin, rows, st);
          default:
            return signed_cells<std::int64_t>(c, begin, rows, st);
        }
      case CellKind::Unsigned:
        switch (c.width) {
          case 1:
            return unsigned_cells<std::uint8_t>(c, begin, rows, st);
          case 2:
            return unsigned_cells<std::uint16_t>(c, begin, rows, st);
          case 4:
            return unsigned_cells<std::uint32_t>(c, begin, rows, st);
          default:
            return unsigned_cells<std::uint64_t>(c, begin, rows, st);
        }
      case CellKind::Float32:
        for_groups(c, begin, rows, st,
                   [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
                     const auto narrow = load_values(static_cast<const float*>(c.values), r, lanes);
                     float_cell(s, __builtin_convertvector(narrow, D), all, valid);
                   });
        return;
      case CellKind::Float64:
        for_groups(c, begin, rows, st,
                   [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
                     float_cell(s, load_values(static_cast<const double*>(c.values), r, lanes), all,
                                valid);
                   });
        return;
      case CellKind::Scaled32:
        for_groups(c, begin, rows, st,
                   [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
                     // |value| < 2^31 and factor <= 10^9: the product fits 64 bits.
                     const I lo = load_signed<std::int32_t>(c.values, r, lanes) * c.factor;
                     scaled_cell(s, c.tag, -1, __builtin_bit_cast(U, lo),
                                 __builtin_bit_cast(U, lo >> 63), all, valid);
                   });
        return;
      case CellKind::Scaled64:
        for_groups(c, begin, rows, st,
                   [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
                     U lo, hi;
                     scale(load_signed<std::int64_t>(c.values, r, lanes), c.factor, lo, hi);
                     scaled_cell(s, c.tag, c.zone_byte, lo, hi, all, valid);
                   });
        return;
      case CellKind::Date32:
        for_groups(
            c, begin, rows, st, [&c](State& s, std::int64_t r, int lanes, bool all, I valid) {
              const U days = __builtin_bit_cast(U, load_signed<std::int32_t>(c.values, r, lanes));
              cell<8, 2, 0>(s, splat(kTagDate) | (days << 16), days >> 48, U{}, all, valid);
            });
        return;
      case CellKind::Binary32:
        return binary_cells<std::int32_t>(c, begin, rows, st);
      case CellKind::Binary64:
        return binary_cells<std::int64_t>(c, begin, rows, st);
    }
  }

  [[gnu::flatten]] static void start(LaneStates& st, std::int64_t rows, std::uint64_t k0,
                                     std::uint64_t k1, std::uint8_t domain) noexcept {
    const std::int64_t padded = (rows + W - 1) / W * W;
    const State s{splat(k0 ^ 0x736f6d6570736575ULL),
                  splat(k1 ^ 0x646f72616e646f6dULL ^ 0xee),
                  splat(k0 ^ 0x6c7967656e657261ULL),
                  splat(k1 ^ 0x7465646279746573ULL),
                  splat(domain),
                  splat(1)};
    for (std::int64_t g = 0; g < padded; g += W) store(st, g, s);
  }

  [[gnu::flatten]] static void finish(const LaneStates& st, std::int64_t rows, std::uint64_t* low,
                                      std::uint64_t* high) noexcept {
    for (std::int64_t g = 0; g < rows; g += W) {
      State s = load(st, g);
      const U b = (s.length << 56) | s.tail;
      s.v3 ^= b;
      round(s.v0, s.v1, s.v2, s.v3);
      s.v0 ^= b;
      s.v2 ^= 0xee;
      for (int i = 0; i < 3; ++i) round(s.v0, s.v1, s.v2, s.v3);
      const U lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
      s.v1 ^= 0xdd;
      for (int i = 0; i < 3; ++i) round(s.v0, s.v1, s.v2, s.v3);
      const U hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
      const int lanes = static_cast<int>(rows - g < W ? rows - g : W);
      if (lanes == W) {
        std::memcpy(low + g, &lo, sizeof lo);
        std::memcpy(high + g, &hi, sizeof hi);
      } else {
        for (int l = 0; l < lanes; ++l) {
          low[g + l] = lo[l];
          high[g + l] = hi[l];
        }
      }
    }
  }

  static constexpr telva_arrow::hashing::lanes::KernelOps kOps{&start, &feed, &finish};
};
