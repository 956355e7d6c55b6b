// The JSON tree that the compact writer serialises: null, bool, unsigned and signed 64-bit
// integers, finite floats, UTF-8 strings, arrays, and objects whose member names are kept sorted
// by their bytes and unique.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telva_base/cancellation.hpp"

namespace telva_core::json {

struct Member;

// The member functions are defined below Member: they destroy and move payloads that hold
// vectors of members, which needs Member complete.
class Tree {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  using Array = std::vector<Tree>;
  using Object = std::vector<Member>;

  Tree() noexcept = default;
  static Tree null();
  static Tree boolean(bool b);
  static Tree u64(std::uint64_t v);
  static Tree i64(std::int64_t v);
  // A non-finite float has no JSON number text; the writer writes it as null.
  static Tree f64(double v);
  static Tree string(std::string text);
  static Tree array(Array items);
  // Orders the members by the bytes of their names; of members with equal names the one later
  // in `members` wins.
  static Tree object(Object members);

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  bool as_bool() const { return std::get<1>(payload_); }
  std::uint64_t as_u64() const { return std::get<2>(payload_); }
  std::int64_t as_i64() const { return std::get<3>(payload_); }
  double as_f64() const { return std::get<4>(payload_); }
  const std::string& as_string() const { return std::get<5>(payload_); }
  const Array& as_array() const { return std::get<6>(payload_); }
  // Sorted by name bytes, names unique.
  const Object& as_object() const { return std::get<7>(payload_); }

  friend bool operator==(const Tree& a, const Tree& b);

 private:
  using Payload = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;
  explicit Tree(Payload payload) noexcept;

  Payload payload_;
};

struct Member {
  std::string name;
  Tree value;

  friend bool operator==(const Member& a, const Member& b) = default;
};

inline Tree::Tree(Payload payload) noexcept : payload_(std::move(payload)) {}
inline Tree Tree::null() {
  return Tree();
}
inline Tree Tree::boolean(bool b) {
  return Tree(Payload(std::in_place_index<1>, b));
}
inline Tree Tree::u64(std::uint64_t v) {
  return Tree(Payload(std::in_place_index<2>, v));
}
inline Tree Tree::i64(std::int64_t v) {
  return Tree(Payload(std::in_place_index<3>, v));
}
inline Tree Tree::f64(double v) {
  return Tree(Payload(std::in_place_index<4>, v));
}
inline Tree Tree::string(std::string text) {
  return Tree(Payload(std::in_place_index<5>, std::move(text)));
}
inline Tree Tree::array(Array items) {
  return Tree(Payload(std::in_place_index<6>, std::move(items)));
}

// Appends the compact text of the tree: no white space, members in their (byte) order, floats as
// Python's repr writes them, strings escaped as by telva_base::append_json_quoted. Recurses once
// per container level.
// With a `check` (which may be null) each value written counts a step of it, and once it says stop
// the text ends early: incomplete, for a caller being stopped to drop.
void write_compact(const Tree& tree, std::string& out,
                   telva_base::CancellationCheck* check = nullptr);
std::string to_compact_string(const Tree& tree);

}  // namespace telva_core::json
