/*
 * Builds path segments, orders them and writes them as path text. The kind chosen when a segment
 * is made decides its punctuation later, and a non-string key is already turned into repr text at
 * that point, so rendering only concatenates. render_path collects all the bytes first and
 * converts them to a Str once at the end.
 */
#include "telva_core/path.hpp"

#include <charconv>

namespace telva_core::path {

PathSegment PathSegment::for_entry(const value::Object& object, const value::ObjectKey& key) {
  if (!key.is_string()) return key_repr(dict_key_repr(key.as_value()));
  const value::ObjectClass* cls = object.object_class();
  // A null class record means a plain dict, whose string keys are dict keys too.
  if (cls != nullptr && cls->kind != value::ClassKind::DictSubclass) {
    return attribute(key.string_bytes());
  }
  return dict_key(key.string_bytes());
}

std::vector<PathSegment> PathSegment::to_vec(std::span<const PathSegment> path) {
  return std::vector<PathSegment>(path.begin(), path.end());
}

std::strong_ordering operator<=>(const PathSegment& a, const PathSegment& b) noexcept {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  // Agrees with operator==, because the factories leave the position 0 for text kinds and the text
  // empty for Index.
  if (a.kind_ == PathSegment::Kind::Index) return a.position_ <=> b.position_;
  // std::string compares through memcmp: unsigned bytes, then the shorter first.
  return a.text_ <=> b.text_;
}

void append_rendered_path(std::string& out, std::span<const PathSegment> path) {
  out += "root";
  for (const PathSegment& seg : path) {
    switch (seg.kind()) {
      case PathSegment::Kind::DictKey: {
        // Keys are never escaped, so the quote only avoids the most common clash.
        const char quote = seg.text().find('\'') != std::string_view::npos ? '"' : '\'';
        out += '[';
        out += quote;
        out += seg.text();
        out += quote;
        out += ']';
        break;
      }
      case PathSegment::Kind::Attribute:
        out += '.';
        out += seg.text();
        break;
      case PathSegment::Kind::Index: {
        // The largest 64-bit position has 20 digits, so to_chars cannot run out of room.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, seg.position());
        out += '[';
        out.append(buf, r.ptr);
        out += ']';
        break;
      }
      case PathSegment::Kind::KeyRepr:
      case PathSegment::Kind::SetMember:
        out += '[';
        out += seg.text();
        out += ']';
        break;
    }
  }
}

value::Str render_path(std::span<const PathSegment> path) {
  std::string out;
  append_rendered_path(out, path);
  return bytes_to_str(out);
}

std::string dict_key_repr(const value::Value& key) {
  if (key.kind() != value::ValueKind::Tuple) return python_repr(key);
  std::string out;
  bool first = true;
  // The tuple (1, 'a') becomes 1]['a', which the renderer's outer brackets complete to [1]['a']. A
  // nested tuple keeps its ordinary parentheses.
  for (const value::Value& item : key.items()) {
    if (!first) out += "][";
    first = false;
    append_python_repr(out, item);
  }
  return out;
}

value::Str bytes_to_str(std::string_view bytes) {
  return value::Str::from_bytes(bytes);
}

}  // namespace telva_core::path
