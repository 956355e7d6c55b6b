// Short builders for Values in C++ tests: scalars, dates, sequences, dicts with string or
// non-string keys, custom objects and identity-only tokens.
//
//   using namespace varnel_test::vb;
//   Value v = dict(entry("a", i(1)), entry(i(2), list(s("x"), none())));
//   Value p = custom("Point", "c0", 0x10, entry("x", f(1.5)));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_base/utf8.hpp"
#include "telva_core/value/bigint.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"

namespace varnel_test::vb {

using telva_core::SharedText;
using telva_core::value::ClassKind;
using telva_core::value::Object;
using telva_core::value::ObjectEntry;
using telva_core::value::ObjectKey;
using telva_core::value::Value;
using telva_core::value::ValueKind;

inline Value none() {
  return Value::null();
}
inline Value b(bool v) {
  return Value::boolean(v);
}
inline Value i(std::int64_t v) {
  return Value::from_i64(v);
}
// Reaches the values above INT64_MAX that i cannot take. A negative argument wraps: u(-1) is 2^64
// - 1.
inline Value u(std::uint64_t v) {
  return Value::from_u64(v);
}
inline Value f(double v) {
  return Value::from_f64(v);
}
// (negative ? -1 : 1) * 2^exponent, normalised into the variant its range selects.
inline Value pow2(unsigned exponent, bool negative = false) {
  // The digits are 64 bits each, least significant first. pow2(70) has 70 / 64 + 1 = 2 of them:
  // {0, 64}, and 64 * 2^64 is 2^70.
  std::vector<std::uint64_t> digits(exponent / 64 + 1, 0);
  // The one is 64 bits wide because an int could not be shifted this far, and the remainder keeps
  // the shift below 64.
  digits.back() = std::uint64_t{1} << (exponent % 64);
  using telva_core::bigint::Sign;
  return Value::from_bigint(telva_core::bigint::BigInt::from_sign_magnitude(
      negative ? Sign::Negative : Sign::Positive, std::move(digits)));
}
// A small number takes the same from_bigint route as pow2, so int128(5) and i(5) reach their
// Values by different paths.
inline Value int128(__int128 v) {
  return Value::from_bigint(telva_core::bigint::BigInt::from_i128(v));
}
// Utf8 or Wtf8 by the validity of the bytes ("\xED\xA0\x80" is a lone surrogate).
inline Value s(std::string_view bytes) {
  return Value::str_bytes(bytes);
}

// The builders' default subclass is the empty string, which becomes nullopt here; a subclass whose
// name is empty therefore cannot be built.
inline std::optional<SharedText> named(std::string_view subclass) {
  if (subclass.empty()) return std::nullopt;
  return SharedText(subclass);
}

// y, mo and d must form a valid date, because the result of Date::make is dereferenced without a
// check. The time fields do not pass through make: they are cast and stored as given. An offset of
// nullopt leaves utc_offset without a value, which differs from an offset of 0.
inline Value datetime(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0, int us = 0,
                      std::optional<std::int32_t> offset = std::nullopt,
                      std::string_view subclass = {}) {
  telva_core::datetime::DateTime dt;
  dt.date = *telva_core::datetime::Date::make(y, mo, d);
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(mi);
  dt.second = static_cast<std::uint8_t>(sec);
  dt.microsecond = static_cast<std::uint32_t>(us);
  dt.utc_offset = offset;
  return Value::datetime(dt, named(subclass));
}
// Has the same precondition as datetime: the three numbers must form a date that Date::make
// accepts.
inline Value date(int y, int mo, int d, std::string_view subclass = {}) {
  return Value::date(*telva_core::datetime::Date::make(y, mo, d), named(subclass));
}
// The casts narrow without a range check, so an hour of 256 would be stored as 0; callers pass
// fields already in range.
inline Value time(int h, int mi, int sec = 0, int us = 0,
                  std::optional<std::int32_t> offset = std::nullopt,
                  std::string_view subclass = {}) {
  telva_core::datetime::Time t;
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(sec);
  t.microsecond = static_cast<std::uint32_t>(us);
  t.utc_offset = offset;
  return Value::time(t, named(subclass));
}
// microseconds is unsigned, so only total_seconds can carry a sign.
inline Value timedelta(std::int64_t total_seconds, std::uint32_t microseconds = 0,
                       std::string_view subclass = {}) {
  return Value::timedelta(telva_core::datetime::TimeDelta{total_seconds, microseconds},
                          named(subclass));
}

// Collects the arguments in the order given: the fold over the comma operator runs left to right.
// Rvalues are moved in and lvalues copied, whereas a braced initializer list would copy them all.
// No arguments give an empty vector.
template <class... Items>
std::vector<Value> values(Items&&... items) {
  std::vector<Value> out;
  out.reserve(sizeof...(items));
  (out.push_back(std::forward<Items>(items)), ...);
  return out;
}
// A list passed as the only argument is nested, not copied: list(list(i(1))) is [[1]]. nested_list
// depends on this.
template <class... Items>
Value list(Items&&... items) {
  return Value::list(values(std::forward<Items>(items)...));
}
template <class... Items>
Value tuple(Items&&... items) {
  return Value::tuple(values(std::forward<Items>(items)...));
}
// Duplicates are not dropped on the way: set(i(1), i(1)) hands two items to Value::set.
template <class... Items>
Value set(Items&&... items) {
  return Value::set(values(std::forward<Items>(items)...));
}
template <class... Items>
Value frozenset(Items&&... items) {
  return Value::frozenset(values(std::forward<Items>(items)...));
}
// A list, tuple, set or frozenset of a named subclass.
template <class... Items>
Value typed_of(ValueKind kind, std::string_view subclass, Items&&... items) {
  std::vector<Value> v = values(std::forward<Items>(items)...);
  switch (kind) {
    case ValueKind::Tuple:
      return Value::tuple(std::move(v), named(subclass));
    case ValueKind::Set:
      return Value::set(std::move(v), named(subclass));
    case ValueKind::FrozenSet:
      return Value::frozenset(std::move(v), named(subclass));
    // Takes every kind but the three above, so a kind that is no sequence also yields a list
    // instead of an error.
    default:
      return Value::list(std::move(v), named(subclass));
  }
}

// A string key (interned when valid UTF-8, a Wtf8 key otherwise) or a non-string key value.
inline ObjectEntry entry(std::string_view key, Value value) {
  // The validity test chooses the key's form: "a" is interned, while the three bytes of a lone
  // surrogate are not valid UTF-8 and become a Wtf8 key.
  ObjectKey k =
      telva_base::utf8::is_valid(key) ? ObjectKey::interned(SharedText(key)) : ObjectKey::wtf8(key);
  return ObjectEntry{std::move(k), std::move(value)};
}
// An exact match for string literals, so overload resolution need not weigh a conversion to
// string_view against one to Value. The key ends at its first NUL byte; one that contains a NUL
// needs the string_view overload.
inline ObjectEntry entry(const char* key, Value value) {
  return entry(std::string_view(key), std::move(value));
}
// A string Value also goes through ObjectKey::value here: entry(s("a"), v) does not take the
// interning path of entry("a", v).
inline ObjectEntry entry(Value key, Value value) {
  return ObjectEntry{ObjectKey::value(std::move(key)), std::move(value)};
}

// Keeps argument order and repeated keys, as values does for items; what becomes of a repeated key
// is up to Object::from_pairs.
template <class... Entries>
std::vector<ObjectEntry> entries(Entries&&... es) {
  std::vector<ObjectEntry> out;
  out.reserve(sizeof...(es));
  (out.push_back(std::forward<Entries>(es)), ...);
  return out;
}

// A plain dict.
template <class... Entries>
Value dict(Entries&&... es) {
  return Value::object(Object::from_pairs(entries(std::forward<Entries>(es)...)));
}

// An object with a class record of any kind; lengths are those of a non-Custom record unless
// given.
inline Value classed(ClassKind kind, std::string_view display_name, std::string_view identity,
                     std::optional<std::uint64_t> address, std::vector<ObjectEntry> es,
                     std::vector<std::string> class_attribute_names = {}) {
  // into_class takes SharedText, so the plain strings that tests pass are converted first, in the
  // same order.
  std::vector<SharedText> names;
  for (const std::string& n : class_attribute_names) names.emplace_back(n);
  return Value::object(Object::from_pairs(std::move(es))
                           .into_class(kind, SharedText(display_name), SharedText(identity), 0, 0,
                                       1, std::move(names), address));
}
// An object with a class record whose three ignore-order lengths are given.
inline Value with_class(ClassKind kind, std::string_view name, std::string_view identity,
                        std::vector<ObjectEntry> es, std::size_t item_length = 0,
                        std::size_t rough_base = 0, std::size_t type_change_base = 1,
                        std::optional<std::uint64_t> address = std::nullopt,
                        std::vector<SharedText> class_attributes = {}) {
  // into_class takes the class attributes before the address, the reverse of this function's own
  // parameters. The default lengths 0, 0 and 1 are the ones classed always passes.
  return Value::object(Object::from_pairs(std::move(es))
                           .into_class(kind, SharedText(name), SharedText(identity), item_length,
                                       rough_base, type_change_base, std::move(class_attributes),
                                       address));
}
// Goes through classed, so the lengths are 0, 0 and 1 even though the kind is Custom; a test that
// depends on other lengths needs with_class. Instances of one class share class_identity and
// differ in address.
template <class... Entries>
Value custom(std::string_view name, std::string_view class_identity, std::uint64_t address,
             Entries&&... es) {
  return classed(ClassKind::Custom, name, class_identity, address,
                 entries(std::forward<Entries>(es)...));
}
// Passes no address, unlike custom and failed, so class_identity is the only identity the record
// receives.
template <class... Entries>
Value dict_subclass(std::string_view name, std::string_view class_identity, Entries&&... es) {
  return classed(ClassKind::DictSubclass, name, class_identity, std::nullopt,
                 entries(std::forward<Entries>(es)...));
}
// Differs from custom in the kind alone, so a pair built from equal arguments isolates the effect
// of that kind.
template <class... Entries>
Value failed(std::string_view name, std::string_view class_identity, std::uint64_t address,
             Entries&&... es) {
  return classed(ClassKind::Failed, name, class_identity, address,
                 entries(std::forward<Entries>(es)...));
}
// Identity-only tokens: `identity` is the object's own address text.
inline Value opaque(std::string_view name, std::string_view identity) {
  // The address text takes the slot that holds the class identity in custom, and the numeric
  // address stays empty.
  return classed(ClassKind::Opaque, name, identity, std::nullopt, {});
}
// Only a marker without entries: the value itself holds no reference back to a parent.
inline Value cycle(std::string_view name, std::string_view identity) {
  return classed(ClassKind::Cycle, name, identity, std::nullopt, {});
}

// `depth` lists nested around `leaf`: nested_list(2, x) is [[x]].
inline Value nested_list(std::size_t depth, Value leaf) {
  // A depth of 0 returns the leaf itself.
  Value v = std::move(leaf);
  // Each level is moved into the next, so nothing built so far is copied, and the loop adds no
  // stack frames per level.
  for (std::size_t k = 0; k < depth; ++k) v = list(std::move(v));
  return v;
}

}  // namespace varnel_test::vb
