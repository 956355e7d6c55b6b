/*
 * Appends one string of mixed bytes to an output and compares the escaped result.
 */
#include "telva_base/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telva_base {
namespace {

TEST(JsonEscape, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  // The length 18 keeps the final NUL, where a bare literal would end.
  append_json_escaped(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xE2\x80\xA8 \0", 18));
  EXPECT_EQ(out, "\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xE2\x80\xA8 \\u0000");
}

}  // namespace
}  // namespace telva_base
