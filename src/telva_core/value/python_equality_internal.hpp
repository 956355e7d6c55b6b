// The borrowed form of the Python-equality keys, shared by the keys themselves
// (python_equality.cpp) and the longest-match search (telva_core/lcs.cpp), which keys whole
// sequences with it without copying a string. Not part of the interface.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "telva_core/value/bigint.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value::internal {

using KeyKind = std::size_t;
inline constexpr KeyKind kNone = 0;
inline constexpr KeyKind kStr = 1;
inline constexpr KeyKind kInt = 2;
inline constexpr KeyKind kBig = 3;
inline constexpr KeyKind kFloat = 4;
inline constexpr KeyKind kNaN = 5;
inline constexpr KeyKind kDateTime = 6;
inline constexpr KeyKind kDate = 7;
inline constexpr KeyKind kTime = 8;
inline constexpr KeyKind kTimeDelta = 9;
inline constexpr KeyKind kNoKey = 10;

// A scalar key that borrows its bytes and big integer from the value, so that whole sequences
// can be keyed for matching without copying any string. Field use by kind: `num` holds the
// integer, the float or NaN payload, the instant, the day or the microseconds of the day, or
// the seconds of a duration; `aware` the flag of datetimes and times; `micros` the microseconds
// of a duration.
struct KeyRef {
  KeyKind kind = kNoKey;
  bool aware = false;
  std::uint32_t micros = 0;
  __int128 num = 0;
  std::string_view bytes;
  const bigint::BigInt* big = nullptr;
};

inline constexpr double kTwo53 = 9007199254740992.0;

inline KeyRef float_ref(double x, const Value& holder) {
  KeyRef r;
  if (std::isnan(x)) {
    r.kind = kNaN;
    r.num = static_cast<__int128>(reinterpret_cast<std::uintptr_t>(&holder));
  } else if (std::fabs(x) <= kTwo53 && x - std::trunc(x) == 0.0) {
    r.kind = kInt;
    r.num = static_cast<__int128>(x);
  } else {
    r.kind = kFloat;
    r.num = static_cast<__int128>(std::bit_cast<std::uint64_t>(x));
  }
  return r;
}

inline KeyRef ref_of(const Value& v) {
  KeyRef r;
  switch (v.kind()) {
    case ValueKind::Null:
      r.kind = kNone;
      return r;
    case ValueKind::Bool:
      r.kind = kInt;
      r.num = v.as_bool() ? 1 : 0;
      return r;
    case ValueKind::Number: {
      const value::Number& n = v.as_number();
      switch (n.kind()) {
        case NumberKind::PosInt:
          r.kind = kInt;
          r.num = static_cast<__int128>(n.pos_int_value());
          return r;
        case NumberKind::NegInt:
          r.kind = kInt;
          r.num = static_cast<__int128>(n.neg_int_value());
          return r;
        case NumberKind::Float:
          return float_ref(n.float_value(), v);
        case NumberKind::Big: {
          // Python compares an int with a float exactly, so a big integer meets a float only
          // when its nearest float converts back to it.
          const double f = n.as_f64();
          if (std::isfinite(f)) {
            const std::optional<bigint::BigInt> back = bigint::BigInt::from_f64_exact(f);
            if (back && *back == n.big_value()) {
              r.kind = kFloat;
              r.num = static_cast<__int128>(std::bit_cast<std::uint64_t>(f));
              return r;
            }
          }
          r.kind = kBig;
          r.big = &n.big_value();
          return r;
        }
      }
      break;
    }
    case ValueKind::Str:
      r.kind = kStr;
      r.bytes = v.as_str().bytes();
      return r;
    case ValueKind::DateTime: {
      const datetime::DateTime dt = v.as_datetime();
      r.kind = kDateTime;
      r.num = dt.instant();
      r.aware = dt.utc_offset.has_value();
      return r;
    }
    case ValueKind::Date:
      r.kind = kDate;
      r.num = v.as_date().day_number();
      return r;
    case ValueKind::Time: {
      const datetime::Time t = v.as_time();
      const std::int64_t offset = t.utc_offset.value_or(0);
      r.kind = kTime;
      r.num =
          (static_cast<std::int64_t>(t.hour) * 3600 + t.minute * 60 + t.second - offset) * 1000000 +
          t.microsecond;
      r.aware = t.utc_offset.has_value();
      return r;
    }
    case ValueKind::TimeDelta: {
      const datetime::TimeDelta td = v.as_timedelta();
      r.kind = kTimeDelta;
      r.num = td.total_seconds;
      r.micros = td.microseconds;
      return r;
    }
    default:
      break;
  }
  r.kind = kNoKey;
  return r;
}

inline bool refs_equal(const KeyRef& x, const KeyRef& y) noexcept {
  if (x.kind != y.kind || x.num != y.num || x.aware != y.aware || x.micros != y.micros) {
    return false;
  }
  if (x.kind == kStr) return x.bytes == y.bytes;
  if (x.kind == kBig) return *x.big == *y.big;
  return true;
}

// A fresh seed for a hash table of keys: a random base drawn once per process, mixed with a
// counter so that every table hashes differently.
std::uint64_t draw_seed();

// A container where a scalar key was needed: a broken invariant of the caller.
[[noreturn]] void container_in_scalar_sequence();

}  // namespace telva_core::value::internal
