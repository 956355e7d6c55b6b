// Terse spellings of the shared value builders for the ignore-order and set tests, whose case
// tables read better with one- and two-letter names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "value_builders.hpp"

namespace varnel_test::vb {

inline Value N() {
  return none();
}
inline Value B(bool v) {
  return b(v);
}
inline Value I(std::int64_t v) {
  return i(v);
}
inline Value U(std::uint64_t v) {
  return u(v);
}
inline Value F(double v) {
  return f(v);
}
inline Value S(std::string_view v) {
  return s(v);
}
inline Value I128(__int128 v) {
  return int128(v);
}
inline Value Pow2(unsigned shift, bool negative = false) {
  return pow2(shift, negative);
}

// Forwarding lets temporaries be moved on, while a named value passed without std::move arrives as
// an lvalue.
template <class... A>
std::vector<Value> vec(A&&... a) {
  return values(std::forward<A>(a)...);
}
template <class... A>
Value L(A&&... a) {
  return list(std::forward<A>(a)...);
}
template <class... A>
Value T(A&&... a) {
  return tuple(std::forward<A>(a)...);
}
template <class... A>
Value St(A&&... a) {
  return set(std::forward<A>(a)...);
}
template <class... A>
Value FS(A&&... a) {
  return frozenset(std::forward<A>(a)...);
}
// Calls Value::list directly, with the class name as its second argument, instead of going through
// a shared builder.
inline Value named_list(std::string_view cls, std::vector<Value> items) {
  return Value::list(std::move(items), SharedText(cls));
}

// The parameter type picks the overload of entry: text here, a Value in vk.
inline ObjectEntry kv(std::string_view key, Value v) {
  return entry(key, std::move(v));
}
inline ObjectEntry vk(Value key, Value v) {
  return entry(std::move(key), std::move(v));
}
// Takes finished entries, as made by kv or vk, not bare keys and values.
template <class... E>
Value D(E&&... e) {
  return dict(std::forward<E>(e)...);
}

// A class record with the three ignore-order lengths given explicitly.
inline Value classed(ClassKind kind, std::string_view name, std::string_view identity,
                     std::vector<ObjectEntry> es, std::size_t item_length = 0,
                     std::size_t rough_base = 0, std::size_t type_change_base = 1,
                     std::optional<std::uint64_t> address = std::nullopt,
                     std::vector<SharedText> class_attributes = {}) {
  // The last two arguments swap places: classed takes address before class_attributes, so that
  // tests can give an address alone, while into_class expects the attributes first.
  return Value::object(Object::from_pairs(std::move(es))
                           .into_class(kind, SharedText(name), SharedText(identity), item_length,
                                       rough_base, type_change_base, std::move(class_attributes),
                                       address));
}
// Not recursive: the call has two arguments and so reaches the shared overload, with "Thing" as
// the fixed class name.
inline Value opaque(std::string_view identity) {
  return opaque("Thing", identity);
}

// Only the date is required; the time parts default to zero, and without an offset nullopt is
// passed on.
inline Value DT(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0, int us = 0,
                std::optional<std::int32_t> offset = std::nullopt) {
  return datetime(y, mo, d, h, mi, sec, us, offset);
}
inline Value Dt(int y, int mo, int d) {
  return date(y, mo, d);
}
// Seconds, microseconds and the offset may be left out, but hour and minute must be given.
inline Value Tm(int h, int mi, int sec = 0, int us = 0,
                std::optional<std::int32_t> offset = std::nullopt) {
  return time(h, mi, sec, us, offset);
}
inline Value TD(std::int64_t seconds, std::uint32_t micros = 0) {
  return timedelta(seconds, micros);
}

}  // namespace varnel_test::vb
