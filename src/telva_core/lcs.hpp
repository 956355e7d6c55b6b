// Python-equality keys of scalar values and difflib-compatible longest-match opcodes.
//
// `ScalarKey` folds the scalars that Python considers equal (True == 1 == 1.0, aware datetimes at
// the same instant, ...) onto one key with a total order and a hash, so that they can key ordered
// and hashed maps. `opcodes_with` reproduces difflib's SequenceMatcher (no junk function, optional
// popularity heuristic) over those keys, including its tie-breaks, so that list alignments and
// unified diffs match what Python users see from difflib.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/bigint.hpp"
#include "telva_core/value.hpp"

namespace telva_core::lcs {

// Python-equality key of a scalar value. Two scalars are == in Python exactly when their keys
// are equal, with two deliberate departures: a NaN matches only the very value it came from, and
// an integer of the 64-bit ranges above 2^53 in magnitude never matches a float (integers beyond
// the 64-bit ranges do).
struct ScalarKey {
  struct None {};
  struct Str {
    std::string bytes;
  };
  struct Int {
    __int128 value = 0;
  };
  // An integer that no finite float equals.
  struct Big {
    bigint::BigInt value;
  };
  struct Float {
    std::uint64_t bits = 0;
  };
  // Identity of one NaN value: the address of the `Value` holding it.
  struct NaN {
    std::uintptr_t address = 0;
  };
  // Microseconds since the Unix epoch, a naive value read as UTC.
  struct DateTime {
    std::int64_t instant = 0;
    bool aware = false;
  };
  struct Date {
    std::int64_t day = 0;
  };
  // Microseconds of the day, the offset of an aware value subtracted.
  struct Time {
    std::int64_t micros = 0;
    bool aware = false;
  };
  struct TimeDelta {
    std::int64_t seconds = 0;
    std::uint32_t microseconds = 0;
  };

  // The alternatives' order is the first criterion of the key order.
  using Payload = std::variant<None, Str, Int, Big, Float, NaN, DateTime, Date, Time, TimeDelta>;
  Payload payload;

  // Total order: variant first; floats and NaNs by their 64-bit payload as an unsigned number
  // (bit-pattern order, not numeric order); datetimes and times naive before aware.
  static std::strong_ordering cmp(const ScalarKey& x, const ScalarKey& y) noexcept;
  friend std::strong_ordering operator<=>(const ScalarKey& x, const ScalarKey& y) noexcept {
    return cmp(x, y);
  }
  friend bool operator==(const ScalarKey& x, const ScalarKey& y) noexcept {
    return cmp(x, y) == std::strong_ordering::equal;
  }

  // Feeds the variant number and then the payload to `word`, one 64-bit word at a time, so that
  // any word-based hasher can key maps with it. Equal keys feed equal words.
  template <class WordSink>
  void feed(WordSink&& word) const;

  // A seeded hash built on `feed`.
  std::uint64_t hash(std::uint64_t seed) const noexcept;
};

// Hash functor for unordered containers; every instance draws its own seed.
struct ScalarKeyHash {
  ScalarKeyHash();
  std::size_t operator()(const ScalarKey& key) const noexcept {
    return static_cast<std::size_t>(key.hash(seed));
  }
  std::uint64_t seed;
};

// The key of a scalar value, or nothing for a list, tuple, set, frozenset or object.
std::optional<ScalarKey> python_scalar_key(const value::Value& v);

// The key of a value the caller knows to be a scalar. A container is a broken invariant of the
// caller and throws InternalError, which ends the operation.
ScalarKey scalar_key(const value::Value& v);

enum class OpTag : std::uint8_t { Equal = 0, Replace = 1, Delete = 2, Insert = 3 };

// One difflib opcode: a[i1:i2] relates to b[j1:j2] as `tag` says.
struct Opcode {
  std::size_t i1 = 0;
  std::size_t i2 = 0;
  std::size_t j1 = 0;
  std::size_t j2 = 0;
  OpTag tag = OpTag::Equal;

  friend bool operator==(const Opcode&, const Opcode&) = default;
};

// a[a_start : a_start + size] equals b[b_start : b_start + size] key by key.
struct Match {
  std::size_t a_start = 0;
  std::size_t b_start = 0;
  std::size_t size = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// Half-open ranges of both sequences that still have to be searched for matches.
struct Window {
  std::size_t alo = 0;
  std::size_t ahi = 0;
  std::size_t blo = 0;
  std::size_t bhi = 0;
};

// difflib.SequenceMatcher(None, a, b, autojunk).get_opcodes() over the items' scalar keys. Every
// item must be a scalar. The search counts its work on `check` when one is given; once the check
// has said stop, what these functions return is meaningless and must be dropped.
std::vector<Opcode> opcodes_with(std::span<const value::Value> a, std::span<const value::Value> b,
                                 bool autojunk, telva_base::CancellationCheck* check = nullptr);

// The matching blocks behind `opcodes_with`.
std::vector<Match> get_matching_blocks(std::span<const value::Value> a,
                                       std::span<const value::Value> b, bool autojunk,
                                       telva_base::CancellationCheck* check = nullptr);

// The matcher core works on dense ids: every item is replaced by the number of its equivalence
// class (0 <= id < id_count), so equal ids mean equal keys. Callers that already know their
// classes (text lines, tests, benchmarks) can skip the key layer.
//
// Returns difflib's matching blocks: sorted, adjacent blocks merged, ending with the marker
// (len(a), len(b), 0).
std::vector<Match> matching_blocks_of_ids(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b, std::size_t id_count,
                                          bool autojunk,
                                          telva_base::CancellationCheck* check = nullptr);

std::vector<Opcode> opcodes_of_ids(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b, std::size_t id_count,
                                   bool autojunk, telva_base::CancellationCheck* check = nullptr);

// Turns matching blocks (as returned above) into difflib's get_opcodes() list.
std::vector<Opcode> opcodes_from_blocks(std::span<const Match> blocks);

template <class WordSink>
void ScalarKey::feed(WordSink&& word) const {
  word(static_cast<std::uint64_t>(payload.index()));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Str>) {
          word(static_cast<std::uint64_t>(p.bytes.size()));
          const std::size_t n = p.bytes.size();
          for (std::size_t at = 0; at < n; at += 8) {
            std::uint64_t w = 0;
            for (std::size_t k = 0; k < 8 && at + k < n; ++k) {
              const auto byte = static_cast<unsigned char>(p.bytes[at + k]);
              w |= static_cast<std::uint64_t>(byte) << (8 * k);
            }
            word(w);
          }
        } else if constexpr (std::is_same_v<P, Int>) {
          const auto u = static_cast<unsigned __int128>(p.value);
          word(static_cast<std::uint64_t>(u));
          word(static_cast<std::uint64_t>(u >> 64));
        } else if constexpr (std::is_same_v<P, Big>) {
          word(static_cast<std::uint64_t>(static_cast<std::int64_t>(p.value.sign())));
          if (!p.value.is_zero()) {
            word(static_cast<std::uint64_t>(p.value.digits().size()));
            for (std::uint64_t d : p.value.digits()) word(d);
          }
        } else if constexpr (std::is_same_v<P, Float>) {
          word(p.bits);
        } else if constexpr (std::is_same_v<P, NaN>) {
          word(static_cast<std::uint64_t>(p.address));
        } else if constexpr (std::is_same_v<P, DateTime>) {
          word(p.aware ? 1 : 0);
          word(static_cast<std::uint64_t>(p.instant));
        } else if constexpr (std::is_same_v<P, Date>) {
          word(static_cast<std::uint64_t>(p.day));
        } else if constexpr (std::is_same_v<P, Time>) {
          word(p.aware ? 1 : 0);
          word(static_cast<std::uint64_t>(p.micros));
        } else if constexpr (std::is_same_v<P, TimeDelta>) {
          word(static_cast<std::uint64_t>(p.seconds));
          word(p.microseconds);
        }
      },
      payload);
}

}  // namespace telva_core::lcs
