// Python-equality keys of scalar values.
//
// `ScalarKey` folds the scalars that Python considers equal (True == 1 == 1.0, aware datetimes at
// the same instant, ...) onto one key with a total order and a hash, so that they can key ordered
// and hashed maps: the ignore-order hashing, dict-key matching and the longest-match search all
// compare scalars through it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "telva_core/value/bigint.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value {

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
std::optional<ScalarKey> python_scalar_key(const Value& v);

// The key of a value the caller knows to be a scalar. A container is a broken invariant of the
// caller and throws InternalError, which ends the operation.
ScalarKey scalar_key(const Value& v);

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

}  // namespace telva_core::value
