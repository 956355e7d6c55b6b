// Decodes the tagged JSON encoding of Python values written by fixture generators
// (see fixtures/gen_python_repr.py) into Values.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telva_core/json/writer.hpp"
#include "telva_core/value/bigint.hpp"
#include "telva_core/value/value.hpp"

namespace varnel_test {

// Two hex digits make one byte: "c3a9" gives the bytes C3 and A9. An odd last digit is ignored,
// empty text gives an empty string, and a pair such as "zz" makes std::stoi throw.
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The tree keeps unsigned and signed numbers as different kinds, so both are accepted here. An
// unsigned number above the int64 range wraps: 2^64 - 1 comes out as -1.
inline std::int64_t tree_int(const telva_core::json::Tree& t) {
  using K = telva_core::json::Tree::Kind;
  return t.kind() == K::kU64 ? static_cast<std::int64_t>(t.as_u64()) : t.as_i64();
}

// Null means no offset at all, which stays distinct from an offset of 0.
inline std::optional<std::int32_t> tree_offset(const telva_core::json::Tree& t) {
  if (t.kind() == telva_core::json::Tree::Kind::kNull) return std::nullopt;
  return static_cast<std::int32_t>(tree_int(t));
}

// Keys and values nest only as deep as the fixtures do, so plain recursion serves.
inline telva_core::value::Value decode_value(const telva_core::json::Tree& t,
                                             telva_core::value::Interner& interner) {
  namespace v = telva_core::value;
  namespace dt = telva_core::datetime;
  // Each node is an array with its tag first and the payload from index 1 on, such as ["list",
  // [["none"], ["bool", true]]].
  const auto& a = t.as_array();
  const std::string& tag = a[0].as_string();
  // Called only in the container branches: under other tags a[1] is a string, a number or a bool,
  // not an array of nodes.
  const auto items = [&]() {
    std::vector<v::Value> out;
    for (const auto& item : a[1].as_array()) out.push_back(decode_value(item, interner));
    return out;
  };
  if (tag == "none") return v::Value::null();
  if (tag == "bool") return v::Value::boolean(a[1].as_bool());
  if (tag == "int") {
    // The bytes are signed and least significant first: "ff" is -1 and "ff00" is 255. They need a
    // name of their own because the span below only points into them.
    const std::string bytes = unhex(a[1].as_string());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return v::Value::from_bigint(
        telva_core::bigint::BigInt::from_signed_le_bytes(std::span(p, bytes.size())));
  }
  if (tag == "float") {
    // The text is the bit pattern written as one hex number, highest digit first, unlike the
    // integer bytes: "3ff0000000000000" is 1.0. Going through the bits keeps -0.0 and NaN payloads
    // exact.
    return v::Value::from_f64(std::bit_cast<double>(
        static_cast<std::uint64_t>(std::stoull(a[1].as_string(), nullptr, 16))));
  }
  if (tag == "str") return v::Value::str_bytes(unhex(a[1].as_string()));
  if (tag == "list") return v::Value::list(items());
  if (tag == "tuple") return v::Value::tuple(items());
  if (tag == "set") return v::Value::set(items());
  if (tag == "frozenset") return v::Value::frozenset(items());
  if (tag == "date") {
    return v::Value::date(dt::Date{static_cast<std::int32_t>(tree_int(a[1])),
                                   static_cast<std::uint8_t>(tree_int(a[2])),
                                   static_cast<std::uint8_t>(tree_int(a[3]))});
  }
  if (tag == "datetime") {
    dt::DateTime d;
    d.date = dt::Date{static_cast<std::int32_t>(tree_int(a[1])),
                      static_cast<std::uint8_t>(tree_int(a[2])),
                      static_cast<std::uint8_t>(tree_int(a[3]))};
    d.hour = static_cast<std::uint8_t>(tree_int(a[4]));
    d.minute = static_cast<std::uint8_t>(tree_int(a[5]));
    d.second = static_cast<std::uint8_t>(tree_int(a[6]));
    d.microsecond = static_cast<std::uint32_t>(tree_int(a[7]));
    d.utc_offset = tree_offset(a[8]);
    return v::Value::datetime(d);
  }
  if (tag == "time") {
    dt::Time d;
    d.hour = static_cast<std::uint8_t>(tree_int(a[1]));
    d.minute = static_cast<std::uint8_t>(tree_int(a[2]));
    d.second = static_cast<std::uint8_t>(tree_int(a[3]));
    d.microsecond = static_cast<std::uint32_t>(tree_int(a[4]));
    d.utc_offset = tree_offset(a[5]);
    return v::Value::time(d);
  }
  if (tag == "timedelta") {
    // Only the first number may be negative; the second goes into an unsigned field.
    return v::Value::timedelta(
        dt::TimeDelta{tree_int(a[1]), static_cast<std::uint32_t>(tree_int(a[2]))});
  }
  // dict
  std::vector<v::ObjectEntry> entries;
  // Reached by every tag not matched above, so a new tag needs its branch before this point.
  for (const auto& pair : a[1].as_array()) {
    const auto& kv = pair.as_array();
    v::Value key = decode_value(kv[0], interner);
    // Three kinds of key: a non-string keeps its whole value, UTF-8 text is interned, and other
    // text keeps its raw bytes. Hex "61" is interned as "a", while "eda080", a lone surrogate,
    // takes the last form. Nested dicts share the caller's interner.
    v::ObjectKey object_key = !key.is_str() ? v::ObjectKey::value(std::move(key))
                              : key.as_str().is_utf8()
                                  ? v::ObjectKey::interned(interner.intern(key.as_str().bytes()))
                                  : v::ObjectKey::wtf8(key.as_str().bytes());
    entries.push_back(v::ObjectEntry{std::move(object_key), decode_value(kv[1], interner)});
  }
  return v::Value::object(v::Object::from_pairs(std::move(entries)));
}

}  // namespace varnel_test
