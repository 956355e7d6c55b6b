/*
 * Writes a Tree as compact JSON text and holds the Tree operations that need more than the variant
 * gives: building an object and comparing. Tree::object puts the members in strictly ascending
 * name order once, so write_value can emit them as stored and operator== can compare them position
 * by position. Both public writers hand over to the recursive write_value, which appends to a
 * single string.
 */
#include "telva_core/json/writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "telva_base/json_escape.hpp"
#include "telva_core/float_repr.hpp"

namespace telva_core::json {

namespace {

bool name_less(const Member& a, const Member& b) noexcept {
  return a.name < b.name;
}

void write_value(const Tree& tree, std::string& out, telva_base::CancellationCheck* check) {
  // The step comes before anything is appended, so a stopped node adds no text while the loops
  // around it still add commas and brackets: a stop at the second item of [1,2] leaves "[1,]".
  if (check != nullptr && check->step()) return;
  switch (tree.kind()) {
    case Tree::Kind::kNull:
      out += "null";
      return;
    case Tree::Kind::kBool:
      out += tree.as_bool() ? "true" : "false";
      return;
    case Tree::Kind::kU64: {
      // The longest 64-bit texts, unsigned or signed, take 20 characters, so to_chars cannot run
      // out of room and its error code needs no look.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, tree.as_u64());
      out.append(buf, r.ptr);
      return;
    }
    case Tree::Kind::kI64: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, tree.as_i64());
      out.append(buf, r.ptr);
      return;
    }
    case Tree::Kind::kF64: {
      const double x = tree.as_f64();
      if (std::isfinite(x)) {
        path::append_python_float_repr(out, x);
      } else {
        out += "null";
      }
      return;
    }
    case Tree::Kind::kString:
      telva_base::append_json_quoted(out, tree.as_string());
      return;
    case Tree::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Tree& item : tree.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out, check);
      }
      out += ']';
      return;
    }
    case Tree::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const Member& m : tree.as_object()) {
        if (!first) out += ',';
        first = false;
        telva_base::append_json_quoted(out, m.name);
        out += ':';
        write_value(m.value, out, check);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Tree Tree::object(Object members) {
  // std::string compares through char_traits<char>::compare (memcmp), so names order by
  // unsigned bytes, which for UTF-8 is code point order.
  const auto not_ascending = [](const Member& a, const Member& b) { return !(a.name < b.name); };
  // Equal neighbours count as not ascending, so duplicates reach the merge even when the names are
  // already in order.
  if (std::adjacent_find(members.begin(), members.end(), not_ascending) != members.end()) {
    // Not strictly ascending: sort stably so that equal names keep their input order, then keep
    // the last of each run of equal names.
    std::stable_sort(members.begin(), members.end(), name_less);
    // Slots below kept are final: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3 with
    // kept at 2.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (kept > 0 && members[kept - 1].name == members[i].name) {
        members[kept - 1].value = std::move(members[i].value);
      } else {
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    }
    members.resize(kept);
  }
  return Tree(Payload(std::in_place_index<7>, std::move(members)));
}

bool operator==(const Tree& a, const Tree& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Tree::Kind::kF64) {
    // Compare bits so that -0.0 and 0.0 differ and a NaN equals itself.
    const double x = a.as_f64();
    const double y = b.as_f64();
    return std::signbit(x) == std::signbit(y) && (x == y || (std::isnan(x) && std::isnan(y)));
  }
  // Arrays and members compare through this operator again, so the float rule holds at every
  // depth.
  return a.payload_ == b.payload_;
}

void write_compact(const Tree& tree, std::string& out, telva_base::CancellationCheck* check) {
  write_value(tree, out, check);
}

std::string to_compact_string(const Tree& tree) {
  std::string out;
  out.reserve(128);
  write_value(tree, out, nullptr);
  return out;
}

}  // namespace telva_core::json
