/*
 * Looks each byte up in a table built at compile time and appends whole runs of bytes that need no
 * escape in one go, stopping only at a marked byte. Bytes from 0x80 up keep action 0, so
 * multi-byte UTF-8 sequences pass through unchanged.
 */
#include "telva_base/json_escape.hpp"

namespace telva_base {
namespace {

struct EscapeTable {
  // 0: copy; 1: two-character escape in `short_form`; 2: \u00xx.
  unsigned char action[256];
  char short_form[256];
  constexpr EscapeTable() : action(), short_form() {
    for (int c = 0; c < 0x20; ++c) action[c] = 2;
    const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                             {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
    // Runs after the control-character loop, so that \n and the others with a short form replace
    // the action 2 set there.
    for (const auto& p : pairs) {
      action[static_cast<unsigned char>(p[0])] = 1;
      short_form[static_cast<unsigned char>(p[0])] = p[1];
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_json_escaped(std::string& out, std::string_view utf8) {
  const char* p = utf8.data();
  const char* const end = p + utf8.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape.action[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (kEscape.action[c] == 1) {
      out += '\\';
      out += kEscape.short_form[c];
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

void append_json_quoted(std::string& out, std::string_view utf8) {
  out += '"';
  append_json_escaped(out, utf8);
  out += '"';
}

}  // namespace telva_base
