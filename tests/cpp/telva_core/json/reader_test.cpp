/*
 * Tests the JSON reader through the events it sends to a handler and the errors it returns.
 * Accepted documents are flattened into one trace string by TraceHandler and compared whole;
 * refused ones are checked for error code, line and column. Further tests cover the nesting limit
 * and compare numbers with a fixture file, down to the bits of each double.
 */
#include "telva_core/json/reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "telva_core/float_repr.hpp"
#include "test_support.hpp"

namespace telva_core::json {
namespace {

// Writes every event as a short token so that a whole parse compares as one string.
struct TraceHandler {
  std::string trace;

  // Puts a space between siblings, but none at the start, after an opening bracket or after a
  // key's colon. String tokens end in a quote, so a bracket or colon inside a string is not
  // mistaken for structure.
  void sep() {
    if (!trace.empty() && trace.back() != '[' && trace.back() != '{' && trace.back() != ':') {
      trace += ' ';
    }
  }
  void on_null() { sep(), trace += "null"; }
  void on_bool(bool b) { sep(), trace += b ? "true" : "false"; }
  void on_u64(std::uint64_t v) { sep(), trace += "u" + std::to_string(v); }
  void on_i64(std::int64_t v) { sep(), trace += "i" + std::to_string(v); }
  // Uses Python's float spelling, which keeps the sign of zero: -0 is traced as f-0.0.
  void on_f64(double v) {
    sep();
    trace += "f";
    path::append_python_float_repr(trace, v);
  }
  void on_string(std::string_view s) { sep(), trace += "\"" + std::string(s) + "\""; }
  void on_key(std::string_view s) { sep(), trace += "k\"" + std::string(s) + "\":"; }
  void on_array_begin() { sep(), trace += "["; }
  // Closes without a separator and appends the count the reader reports, so [1, 2] becomes [u1
  // u2]2.
  void on_array_end(std::size_t n) { trace += "]" + std::to_string(n); }
  void on_object_begin() { sep(), trace += "{"; }
  // The count includes repeated keys: two members named "a" still end in }2.
  void on_object_end(std::size_t n) { trace += "}" + std::to_string(n); }
};

struct Accepted {
  std::string text;
  std::string trace;
};

TEST(JsonReader, AcceptedDocumentsProduceTheseEvents) {
  const Accepted cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"[1, -1, 1.0, 1e2, -0]", "[u1 i-1 f1.0 f100.0 f-0.0]5"},
      {"0", "u0"},
      {"-0.0", "f-0.0"},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "f1.8446744073709552e+19"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"-9223372036854775809", "f-9.223372036854776e+18"},
      {"1E2", "f100.0"},
      {"1e+2", "f100.0"},
      {"-1.5e-3", "f-0.0015"},
      {"1e-400", "f0.0"},
      {"-1e-400", "f-0.0"},
      {" \t\n\r[ ] \t\n\r", "[]0"},
      {"{}", "{}0"},
      {"{\"b\": 1, \"a\": [true, null]}", "{k\"b\":u1 k\"a\":[true null]2}2"},
      {"{\"a\":1,\"a\":2}", "{k\"a\":u1 k\"a\":u2}2"},
      {R"(["\"\\\/\b\f\n\r\t"])", "[\"\"\\/\b\f\n\r\t\"]1"},
      {R"("\u00e9\u20AC")", "\"\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("a\u0000b")", std::string("\"a\0b\"", 5)},
      {"\"\x7F\xC3\xA9\xF0\x9F\x98\x80\"", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"a long string that crosses several eight-byte words before its end\"",
       "\"a long string that crosses several eight-byte words before its end\""},
  };
  for (const auto& c : cases) {
    TraceHandler h;
    const auto status = parse(c.text, h);
    // Stops the test on a refusal, as a partial trace would say little.
    ASSERT_TRUE(status.ok()) << c.text << ": " << status.error().message();
    EXPECT_EQ(h.trace, c.trace) << c.text;
  }
}

// Line and column count from 1; at an unexpected end the column is one past the last character, so
// three spaces give column 4.
struct Refused {
  std::string text;
  ParseErrorCode code;
  std::size_t line;
  std::size_t column;
};

TEST(JsonReader, RefusedDocumentsReportProblemAndPlace) {
  using E = ParseErrorCode;
  // Columns count characters, not bytes: in the row with two multi-byte letters, x is at column 8
  // though it is the eleventh byte. A number out of range is reported at its first character, a
  // lone surrogate at the backslash of its escape, and a bad hex digit at the digit itself. A
  // leading zero is a whole number, so 01 fails at column 2 as trailing text.
  const Refused cases[] = {
      {"", E::kUnexpectedEnd, 1, 1},
      {"   ", E::kUnexpectedEnd, 1, 4},
      {"[1, 2] x", E::kTrailingCharacters, 1, 8},
      {"1 2", E::kTrailingCharacters, 1, 3},
      {"{} {}", E::kTrailingCharacters, 1, 4},
      {"01", E::kTrailingCharacters, 1, 2},
      {"0x10", E::kTrailingCharacters, 1, 2},
      {"1\f", E::kTrailingCharacters, 1, 2},
      {"\f1", E::kExpectedValue, 1, 1},
      {"\v1", E::kExpectedValue, 1, 1},
      {"\xEF\xBB\xBF"
       "1",
       E::kExpectedValue, 1, 1},
      {"1e400", E::kNumberOutOfRange, 1, 1},
      {"[0, -1.8e308]", E::kNumberOutOfRange, 1, 5},
      {"1" + std::string(309, '0'), E::kNumberOutOfRange, 1, 1},
      {"1.", E::kUnexpectedEnd, 1, 3},
      {"1.e5", E::kInvalidNumber, 1, 3},
      {"1e", E::kUnexpectedEnd, 1, 3},
      {"1e+x", E::kInvalidNumber, 1, 4},
      {"-", E::kUnexpectedEnd, 1, 2},
      {"-a", E::kInvalidNumber, 1, 2},
      {".5", E::kExpectedValue, 1, 1},
      {"+1", E::kExpectedValue, 1, 1},
      {"tru", E::kUnexpectedEnd, 1, 4},
      {"trux", E::kInvalidLiteral, 1, 4},
      {"nulll", E::kTrailingCharacters, 1, 5},
      {"NaN", E::kExpectedValue, 1, 1},
      {"[", E::kUnexpectedEnd, 1, 2},
      {"[1,]", E::kTrailingComma, 1, 4},
      {"[1 2]", E::kExpectedCommaOrBracket, 1, 4},
      {"{\"a\":1,}", E::kTrailingComma, 1, 8},
      {"{\"a\" 1}", E::kExpectedColon, 1, 6},
      {"{\"a\":1 \"b\":2}", E::kExpectedCommaOrBrace, 1, 8},
      {"{1:2}", E::kKeyMustBeString, 1, 2},
      {"{\"a\":", E::kUnexpectedEnd, 1, 6},
      {"\"abc", E::kUnexpectedEnd, 1, 5},
      {"\"a\tb\"", E::kControlCharacterInString, 1, 3},
      {"\"a\nb\"", E::kControlCharacterInString, 1, 3},
      {R"("\x")", E::kInvalidEscape, 1, 3},
      {R"("\u12g4")", E::kInvalidUnicodeEscape, 1, 6},
      {R"("\ud800")", E::kLoneSurrogate, 1, 2},
      {R"("ab\udc00")", E::kLoneSurrogate, 1, 4},
      {R"("\ud800\u0041")", E::kLoneSurrogate, 1, 2},
      {R"("\ud800x")", E::kLoneSurrogate, 1, 2},
      {R"(["ok", "\ud800\ud800"])", E::kLoneSurrogate, 1, 9},
      {"\"\xFF\"", E::kInvalidUtf8, 1, 2},
      {"\"\xC0\x80\"", E::kInvalidUtf8, 1, 2},
      {"\"\xED\xA0\x80\"", E::kInvalidUtf8, 1, 2},
      {"\"\xF4\x90\x80\x80\"", E::kInvalidUtf8, 1, 2},
      {"\"\xE2\x82\"", E::kInvalidUtf8, 1, 2},
      {"[\n  1,\n  x]", E::kExpectedValue, 3, 3},
      {"[\"\xC3\xA9\xE2\x82\xAC\", x]", E::kExpectedValue, 1, 8},
      {"\r\n\r\n  ]", E::kExpectedValue, 3, 3},
  };
  for (const auto& c : cases) {
    TraceHandler h;
    const auto status = parse(c.text, h);
    // Must stop here on acceptance, because the lines below read the error.
    ASSERT_FALSE(status.ok()) << c.text << " was accepted as " << h.trace;
    const ParseError& e = status.error();
    EXPECT_EQ(e.code, c.code) << c.text << ": " << e.message();
    EXPECT_EQ(e.line, c.line) << c.text << ": " << e.message();
    EXPECT_EQ(e.column, c.column) << c.text << ": " << e.message();
  }
}

TEST(JsonReader, MessageNamesProblemLineAndColumn) {
  TraceHandler h;
  const auto status = parse("[1, 2]\n x", h);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "trailing characters at line 2 column 2");
  // The handler is reused with its old trace, which does no harm as only the status is looked at.
  // The 128th bracket is the one refused, hence column 128.
  const auto deep = parse(std::string(200, '['), h);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
}

// Wraps a single 0 in the given number of levels: two give [[0]] or {"k":{"k":0}}.
std::string nested(int levels, bool objects) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += "0";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonReader, AcceptsOneHundredTwentySevenLevelsAndRefusesTheNext) {
  for (const bool objects : {false, true}) {
    TraceHandler h;
    EXPECT_TRUE(parse(nested(127, objects), h).ok()) << "objects=" << objects;
    const auto refused = parse(nested(128, objects), h);
    ASSERT_FALSE(refused.ok()) << "objects=" << objects;
    EXPECT_EQ(refused.error().code, ParseErrorCode::kRecursionLimitExceeded);
    // Each object level takes five characters, so the 128th brace stands at 127 * 5 + 1 = 636; an
    // array level takes one.
    EXPECT_EQ(refused.error().column, objects ? 127u * 5 + 1 : 128u);
  }
  // Levels that close again do not add up.
  std::string wide;
  // Builds one array of 300 elements, each [[]]. It opens 601 brackets but is never more than
  // three deep, so it would fail if closing a level did not lower the depth.
  for (int i = 0; i < 300; ++i) wide += i ? ",[[]]" : "[[[]]";
  wide += "]";
  TraceHandler h;
  EXPECT_TRUE(parse(wide, h).ok());
}

TEST(JsonReader, NumbersMatchPython) {
  int failures = 0;
  int checked = 0;
  for (const std::string& line : varnel_test::fixture_lines("json_numbers.txt")) {
    std::istringstream fields(line);
    std::string text, kind, expected;
    // Fields are split at whitespace. If a line has no third field, expected stays empty, which is
    // what a refused number is compared with.
    fields >> text >> kind >> expected;
    // These methods hide those of TraceHandler rather than override them, as nothing is virtual;
    // they take effect because h is passed as its own type.
    struct NumberHandler : TraceHandler {
      std::string kind, value;
      void on_u64(std::uint64_t v) { kind = "u", value = std::to_string(v); }
      void on_i64(std::int64_t v) { kind = "i", value = std::to_string(v); }
      void on_f64(double v) {
        char buf[20];
        // Comparing bit patterns catches an error in the last place and tells -0.0 from 0.0.
        // Sixteen hex digits and the terminator fit in the buffer.
        std::snprintf(buf, sizeof buf, "%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
        kind = "f", value = buf;
      }
    } h;
    const auto status = parse(text, h);
    std::string got_kind = h.kind;
    std::string got_value = h.value;
    if (!status.ok()) {
      got_kind = status.error().code == ParseErrorCode::kNumberOutOfRange ? "range" : "error";
      got_value.clear();
    }
    // Every mismatch is counted, but only the first 20 are printed; the increment runs only when
    // something differs.
    if ((got_kind != kind || got_value != expected) && ++failures <= 20) {
      ADD_FAILURE() << text << ": got " << got_kind << " " << got_value << ", want " << kind << " "
                    << expected;
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  // Without this, an empty or cut-down fixture would pass with no failures.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace telva_core::json
