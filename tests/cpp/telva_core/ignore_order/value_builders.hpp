// Terse builders of values for the ignore-order and set tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_core/bigint.hpp"
#include "telva_core/datetime.hpp"
#include "telva_core/shared_text.hpp"
#include "telva_core/value.hpp"

namespace varnel_test::vb {

using telva_core::SharedText;
using telva_core::value::ClassKind;
using telva_core::value::Object;
using telva_core::value::ObjectEntry;
using telva_core::value::ObjectKey;
using telva_core::value::Value;

inline Value N() {
  return Value::null();
}
inline Value B(bool b) {
  return Value::boolean(b);
}
inline Value I(std::int64_t v) {
  return Value::from_i64(v);
}
inline Value U(std::uint64_t v) {
  return Value::from_u64(v);
}
inline Value F(double v) {
  return Value::from_f64(v);
}
inline Value S(std::string_view s) {
  return Value::str_bytes(s);
}
inline Value I128(__int128 v) {
  return Value::from_bigint(telva_core::bigint::BigInt::from_i128(v));
}
// sign * 2^shift, built from its magnitude digits.
inline Value Pow2(unsigned shift, bool negative = false) {
  // Digits are 64 bits wide with the lowest first. For shift 70 there are 70 / 64 + 1 = 2 of them,
  // and the top one becomes 1 << 6 = 64, which gives 64 * 2^64 = 2^70.
  std::vector<std::uint64_t> digits(shift / 64 + 1, 0);
  // The remainder keeps the shift count below 64, since shifting a 64-bit integer by its full
  // width is undefined.
  digits.back() = std::uint64_t{1} << (shift % 64);
  return Value::from_bigint(telva_core::bigint::BigInt::from_sign_magnitude(
      negative ? telva_core::bigint::Sign::Negative : telva_core::bigint::Sign::Positive,
      std::move(digits)));
}

// Pushes the arguments one by one, in order, because an initializer list would have to copy its
// elements. With no arguments the result is an empty vector.
template <class... A>
std::vector<Value> vec(A&&... a) {
  std::vector<Value> v;
  v.reserve(sizeof...(A));
  (v.push_back(std::forward<A>(a)), ...);
  return v;
}
template <class... A>
Value L(A&&... a) {
  return Value::list(vec(std::forward<A>(a)...));
}
template <class... A>
Value T(A&&... a) {
  return Value::tuple(vec(std::forward<A>(a)...));
}
// Repeated items are not filtered here; they reach Value::set as given.
template <class... A>
Value St(A&&... a) {
  return Value::set(vec(std::forward<A>(a)...));
}
template <class... A>
Value FS(A&&... a) {
  return Value::frozenset(vec(std::forward<A>(a)...));
}
inline Value named_list(std::string_view cls, std::vector<Value> items) {
  return Value::list(std::move(items), SharedText(cls));
}

// An entry with a string key.
inline ObjectEntry kv(std::string_view key, Value v) {
  // String keys are made with ObjectKey::interned, while vk wraps any other value with
  // ObjectKey::value.
  return ObjectEntry{ObjectKey::interned(SharedText(key)), std::move(v)};
}
// An entry with a non-string key.
inline ObjectEntry vk(Value key, Value v) {
  return ObjectEntry{ObjectKey::value(std::move(key)), std::move(v)};
}
// The counterpart of vec for entries: argument order is kept, and an empty call gives an empty
// vector.
template <class... E>
std::vector<ObjectEntry> entries(E&&... e) {
  std::vector<ObjectEntry> v;
  (v.push_back(std::forward<E>(e)), ...);
  return v;
}
// Entries reach from_pairs in argument order, with no check for repeated keys here.
template <class... E>
Value D(E&&... e) {
  return Value::object(Object::from_pairs(entries(std::forward<E>(e)...)));
}
inline Value classed(ClassKind kind, std::string_view name, std::string_view identity,
                     std::vector<ObjectEntry> es, std::size_t item_length = 0,
                     std::size_t rough_base = 0, std::size_t type_change_base = 1,
                     std::optional<std::uint64_t> address = std::nullopt,
                     std::vector<SharedText> class_attributes = {}) {
  // The entries first become a plain object, which into_class then turns into a class record. Note
  // that it takes class_attributes before address, the reverse of the parameter order above.
  return Value::object(Object::from_pairs(std::move(es))
                           .into_class(kind, SharedText(name), SharedText(identity), item_length,
                                       rough_base, type_change_base, std::move(class_attributes),
                                       address));
}
// Has no entries and keeps the defaults of classed: lengths 0, 0 and 1, no address and no class
// attributes.
inline Value opaque(std::string_view identity) {
  return classed(ClassKind::Opaque, "Thing", identity, {});
}

inline Value DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
                std::optional<std::int32_t> offset = std::nullopt) {
  telva_core::datetime::DateTime dt;
  // The result of make is dereferenced unchecked, so the year, month and day must form a date that
  // it accepts.
  dt.date = *telva_core::datetime::Date::make(y, mo, d);
  // The casts narrow without a range check, so callers must pass parts in range: an hour of 256
  // would turn into 0.
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(mi);
  dt.second = static_cast<std::uint8_t>(s);
  dt.microsecond = static_cast<std::uint32_t>(us);
  dt.utc_offset = offset;
  return Value::datetime(dt);
}
// As in DT, the date must be one that make accepts.
inline Value Dt(int y, int mo, int d) {
  return Value::date(*telva_core::datetime::Date::make(y, mo, d));
}
inline Value Tm(int h, int mi, int s = 0, int us = 0,
                std::optional<std::int32_t> offset = std::nullopt) {
  telva_core::datetime::Time t;
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  t.microsecond = static_cast<std::uint32_t>(us);
  // Left as nullopt unless the caller gives an offset.
  t.utc_offset = offset;
  return Value::time(t);
}
// micros is unsigned, so a negative duration has to get its sign from seconds.
inline Value TD(std::int64_t seconds, std::uint32_t micros = 0) {
  return Value::timedelta(telva_core::datetime::TimeDelta{seconds, micros});
}

}  // namespace varnel_test::vb
