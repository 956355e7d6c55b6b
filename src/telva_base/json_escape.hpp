// JSON string escaping shared by the value engine's JSON writer and the table engine's row
// writer, so that both write the same text for the same string.
#pragma once

#include <string>
#include <string_view>

namespace telva_base {

// Appends the escaped body of a JSON string literal for valid UTF-8 text, without quotes: the
// quotation mark and backslash with a backslash, \b \t \n \f \r, every other control character
// below U+0020 as \u00xx (lowercase), everything else as it is.
void append_json_escaped(std::string& out, std::string_view utf8);

// Appends the quoted JSON string literal of valid UTF-8 text.
void append_json_quoted(std::string& out, std::string_view utf8);

}  // namespace telva_base
