// The layout of a Value's inline payloads (dates and clock readings packed into its word, the
// boxed record of a named subclass) and the bodies of the accessors that read it. Included at the
// end of value.hpp and nowhere else: the accessors are inline so that the order, equality and
// release code and the diff engine, each built in files of their own, read a value without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "telva_base/check.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/shared_text.hpp"

namespace telva_core::value {

namespace layout {

// A date, time or duration with a subclass name: record and name behind the value's word.
template <class R>
struct Boxed {
  R record;
  SharedText name;
};

// Without a subclass name a date sits in bits 0 to 22 of the word (year, month, day) and a clock
// reading in bits 0 to 36 (hour, minute, second, microsecond); a datetime holds its date there
// and its clock reading from bit 23.
inline constexpr unsigned kDateBits = 14 + 4 + 5;       // year 1 to 9999, month, day
inline constexpr unsigned kClockBits = 5 + 6 + 6 + 20;  // hour, minute, second, microsecond
static_assert(9999 < (1 << 14) && 999999 < (1 << 20), "every field fits its bits");
static_assert(kDateBits + kClockBits <= 64, "a datetime's date and clock share one word");

inline std::uint64_t pack_date(const datetime::Date& d) noexcept {
  return static_cast<std::uint64_t>(d.year) | (std::uint64_t{d.month} << 14) |
         (std::uint64_t{d.day} << 18);
}

inline datetime::Date unpack_date(std::uint64_t w) noexcept {
  return datetime::Date{static_cast<std::int32_t>(w & 0x3FFF),
                        static_cast<std::uint8_t>((w >> 14) & 0xF),
                        static_cast<std::uint8_t>((w >> 18) & 0x1F)};
}

inline std::uint64_t pack_clock(std::uint8_t h, std::uint8_t m, std::uint8_t s,
                                std::uint32_t us) noexcept {
  return std::uint64_t{h} | (std::uint64_t{m} << 5) | (std::uint64_t{s} << 11) |
         (std::uint64_t{us} << 17);
}

struct Clock {
  std::uint8_t h, m, s;
  std::uint32_t us;
};

inline Clock unpack_clock(std::uint64_t w) noexcept {
  return Clock{static_cast<std::uint8_t>(w & 0x1F), static_cast<std::uint8_t>((w >> 5) & 0x3F),
               static_cast<std::uint8_t>((w >> 11) & 0x3F),
               static_cast<std::uint32_t>((w >> 17) & 0xFFFFF)};
}

}  // namespace layout

inline std::uint64_t Number::pos_int_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::PosInt, "pos_int_value of another number kind");
  return u_;
}

inline std::int64_t Number::neg_int_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::NegInt, "neg_int_value of another number kind");
  return i_;
}

inline double Number::float_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::Float, "float_value of another number kind");
  return f_;
}

inline const BigInt& Number::big_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::Big, "big_value of another number kind");
  return *big_;
}

inline std::optional<__int128> Number::as_i128() const noexcept {
  switch (kind_) {
    case NumberKind::PosInt:
      return static_cast<__int128>(u_);
    case NumberKind::NegInt:
      return static_cast<__int128>(i_);
    case NumberKind::Float:
      return std::nullopt;
    case NumberKind::Big:
      return big_->to_i128();
  }
  return std::nullopt;
}

inline Value Value::boolean(bool b) noexcept {
  Value v;
  v.h_.kind = ValueKind::Bool;
  v.h_.word = b ? 1 : 0;
  return v;
}

inline bool Value::as_bool() const noexcept {
  TELVA_DCHECK(is_bool(), "as_bool of another kind");
  return h_.word != 0;
}

inline const Number& Value::as_number() const noexcept {
  // A Number overlays the whole value, its first byte being the value's kind.
  static_assert(sizeof(Number) == sizeof(Value) && offsetof(Number, slot_) == 0 &&
                offsetof(Header, kind) == 0 && std::is_standard_layout_v<Number>);
  TELVA_DCHECK(is_number(), "as_number of another kind");
  return num_;
}

inline const Str& Value::as_str() const noexcept {
  // A Str overlays the whole value, its first byte being the value's kind.
  static_assert(sizeof(Str) == sizeof(Value) && offsetof(Str, slot_) == 0 &&
                offsetof(Header, kind) == 0 && std::is_standard_layout_v<Str>);
  TELVA_DCHECK(is_str(), "as_str of another kind");
  return str_;
}

inline datetime::DateTime Value::as_datetime() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::DateTime, "as_datetime of another kind");
  if (h_.flags & kBoxedFlag)
    return static_cast<const layout::Boxed<datetime::DateTime>*>(payload())->record;
  datetime::DateTime dt;
  dt.date = layout::unpack_date(h_.word & ((std::uint64_t{1} << layout::kDateBits) - 1));
  const layout::Clock c = layout::unpack_clock(h_.word >> layout::kDateBits);
  dt.hour = c.h;
  dt.minute = c.m;
  dt.second = c.s;
  dt.microsecond = c.us;
  if (h_.flags & kOffsetFlag) dt.utc_offset = static_cast<std::int32_t>(h_.aux);
  return dt;
}

inline datetime::Date Value::as_date() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::Date, "as_date of another kind");
  if (h_.flags & kBoxedFlag)
    return static_cast<const layout::Boxed<datetime::Date>*>(payload())->record;
  return layout::unpack_date(h_.word);
}

inline datetime::Time Value::as_time() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::Time, "as_time of another kind");
  if (h_.flags & kBoxedFlag)
    return static_cast<const layout::Boxed<datetime::Time>*>(payload())->record;
  const layout::Clock c = layout::unpack_clock(h_.word);
  datetime::Time t;
  t.hour = c.h;
  t.minute = c.m;
  t.second = c.s;
  t.microsecond = c.us;
  if (h_.flags & kOffsetFlag) t.utc_offset = static_cast<std::int32_t>(h_.aux);
  return t;
}

inline datetime::TimeDelta Value::as_timedelta() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::TimeDelta, "as_timedelta of another kind");
  if (h_.flags & kBoxedFlag)
    return static_cast<const layout::Boxed<datetime::TimeDelta>*>(payload())->record;
  return datetime::TimeDelta{static_cast<std::int64_t>(h_.word), h_.aux};
}

inline const Typed& Value::as_typed() const noexcept {
  TELVA_DCHECK(is_typed(), "items of a value that holds none");
  return *static_cast<const Typed*>(payload());
}

inline std::span<const Value> Value::items() const noexcept {
  return as_typed().items;
}

inline const Object& Value::as_object() const noexcept {
  TELVA_DCHECK(is_object(), "as_object of another kind");
  return *static_cast<const Object*>(payload());
}

inline const SharedText* Value::subclass_name() const noexcept {
  switch (h_.kind) {
    case ValueKind::DateTime:
      if ((h_.flags & kBoxedFlag) == 0) return nullptr;
      return &static_cast<const layout::Boxed<datetime::DateTime>*>(payload())->name;
    case ValueKind::Date:
      if ((h_.flags & kBoxedFlag) == 0) return nullptr;
      return &static_cast<const layout::Boxed<datetime::Date>*>(payload())->name;
    case ValueKind::Time:
      if ((h_.flags & kBoxedFlag) == 0) return nullptr;
      return &static_cast<const layout::Boxed<datetime::Time>*>(payload())->name;
    case ValueKind::TimeDelta:
      if ((h_.flags & kBoxedFlag) == 0) return nullptr;
      return &static_cast<const layout::Boxed<datetime::TimeDelta>*>(payload())->name;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const auto& name = as_typed().subclass_name;
      return name.has_value() ? &*name : nullptr;
    }
    default:
      return nullptr;
  }
}

inline const SharedText& ObjectKey::interned_text() const noexcept {
  TELVA_DCHECK(kind_ == KeyKind::Interned, "interned_text of another key kind");
  return text_;
}

inline const Value& ObjectKey::as_value() const noexcept {
  TELVA_DCHECK(kind_ == KeyKind::Value, "as_value of a string key");
  return *value_;
}

}  // namespace telva_core::value
