// Places inside compared values: path segments, their total order, the Python-style path text,
// and the Python repr texts that path pieces, set-member texts and JSON member names are made of.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/float_repr.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::path {

// One step below a value. Texts are stored as plain bytes: a DictKey or Attribute text may be
// WTF-8 (a key with a lone surrogate); the path text decides UTF-8 against WTF-8 as a whole.
class PathSegment {
 public:
  // Declaration order is the first criterion of the path order.
  enum class Kind : std::uint8_t { DictKey, KeyRepr, Attribute, Index, SetMember };

  // A string key of a plain dict or a dict subclass: its bytes, UTF-8 or WTF-8.
  static PathSegment dict_key(std::string_view bytes) { return {Kind::DictKey, 0, bytes}; }
  static PathSegment dict_key(const value::Str& key) { return dict_key(key.bytes()); }
  // A non-string key: its dict_key_repr text.
  static PathSegment key_repr(std::string text) { return {Kind::KeyRepr, 0, std::move(text)}; }
  // A string key of a custom object (any class record but DictSubclass): an attribute name.
  static PathSegment attribute(std::string_view name) { return {Kind::Attribute, 0, name}; }
  static PathSegment attribute(const value::Str& name) { return attribute(name.bytes()); }
  // A position in a list or tuple.
  static PathSegment index(std::uint64_t position) {
    return {Kind::Index, position, std::string()};
  }
  // A set member, by the text the set diff renders for it.
  static PathSegment set_member(std::string text) { return {Kind::SetMember, 0, std::move(text)}; }
  // The segment that names an entry of `object`: KeyRepr for a non-string key; for a string key
  // Attribute when the object has a class record other than DictSubclass, DictKey otherwise.
  static PathSegment for_entry(const value::Object& object, const value::ObjectKey& key);

  Kind kind() const noexcept { return kind_; }
  // The text of every kind but Index (empty for Index).
  std::string_view text() const noexcept { return text_; }
  // The position of an Index segment (0 for the other kinds).
  std::uint64_t position() const noexcept { return position_; }

  // Independent copy of a path: every text copied.
  static std::vector<PathSegment> to_vec(std::span<const PathSegment> path);

  // Kind first; then positions for Index and text bytes (unsigned, shorter first) otherwise.
  friend std::strong_ordering operator<=>(const PathSegment& a, const PathSegment& b) noexcept;
  friend bool operator==(const PathSegment& a, const PathSegment& b) noexcept {
    return a.kind_ == b.kind_ && a.position_ == b.position_ && a.text_ == b.text_;
  }

 private:
  PathSegment(Kind kind, std::uint64_t position, std::string_view text)
      : kind_(kind), position_(position), text_(text) {}
  PathSegment(Kind kind, std::uint64_t position, std::string&& text)
      : kind_(kind), position_(position), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t position_;
  std::string text_;
};

// A path below the root; the root itself is the empty path. std::vector's ordering of its
// elements is the path order: segment by segment, a path before its extensions.
using Path = std::vector<PathSegment>;

// "root" followed by one piece per segment: ['key'] (or ["key"] when the key holds an apostrophe;
// nothing is escaped), [repr] for a non-string key, .name, [n], [member text]. Utf8 when the
// bytes are valid UTF-8, Wtf8 otherwise.
value::Str render_path(std::span<const PathSegment> path);
// The same bytes appended to `out`.
void append_rendered_path(std::string& out, std::span<const PathSegment> path);

// The text of a non-string key inside its brackets: the repr of each tuple element joined by
// "][" for a tuple, the repr otherwise.
std::string dict_key_repr(const value::Value& key);

// Python's repr of the value, with subclasses shown as their builtin type and every object as a
// dict literal. Explicit stack: any depth.
std::string python_repr(const value::Value& value);
void append_python_repr(std::string& out, const value::Value& value);

// Python's repr of the str whose WTF-8 (or UTF-8) bytes these are, quotes included.
std::string python_repr_bytes(std::string_view wtf8);
void append_python_repr_bytes(std::string& out, std::string_view wtf8);

// What a datetime or time repr puts before its closing parenthesis: "" for a naive value,
// ", tzinfo=datetime.timezone.utc" for offset 0, else the timezone with its timedelta.
std::string tzinfo_repr_suffix(std::optional<std::int32_t> utc_offset);

// Utf8 when the bytes are valid UTF-8, Wtf8 otherwise.
value::Str bytes_to_str(std::string_view bytes);

}  // namespace telva_core::path
