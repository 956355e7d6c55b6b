/*
 * Runs the string diff and the line splitter over fixture files of hex-encoded inputs with their
 * expected results, then pins the inputs that get no diff at all. The fixture tests first demand
 * more than 1000 lines, so an empty or truncated file fails instead of passing with nothing
 * compared.
 */
#include "telva_core/unified_diff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/lcs_fixture_values.hpp"
#include "telva_core/value/value.hpp"
#include "test_support.hpp"

namespace {

using telva_core::value::Value;
namespace fx = varnel_test::lcs_fixture;
namespace ud = telva_core::unified_diff;

// Random multi-line texts over every line boundary, with difflib's unified diff as the oracle;
// "-" marks the pairs that get no diff field.
TEST(UnifiedDiff, MatchesDifflibOnGeneratedTexts) {
  const auto lines = varnel_test::fixture_lines("unified_diff.txt");
  ASSERT_GT(lines.size(), 1000u);
  int failures = 0;
  // Five mismatches end the loop, so one broad regression does not flood the log with thousands of
  // diffs.
  for (std::size_t n = 0; n < lines.size() && failures < 5; ++n) {
    const auto f = fx::split_fields(lines[n]);
    const Value old_value = Value::str_utf8(fx::unhex(f[0]));
    const Value new_value = Value::str_utf8(fx::unhex(f[1]));
    // The marker is tested before decoding because "no field" (nullopt) and an empty diff string
    // are different results.
    const std::optional<std::string> expected =
        f[2] == "-" ? std::nullopt : std::optional<std::string>(fx::unhex(f[2]));
    const std::optional<std::string> got = ud::str_diff_field(old_value, new_value);
    if (got != expected) {
      ++failures;
      ADD_FAILURE() << "fixture line " << n + 1 << "\n  got      "
                    << (got ? *got : std::string("<none>")) << "\n  expected "
                    << (expected ? *expected : std::string("<none>"));
    }
  }
}

TEST(UnifiedDiff, SplitlinesMatchesPython) {
  const auto lines = varnel_test::fixture_lines("splitlines.txt");
  ASSERT_GT(lines.size(), 1000u);
  for (const std::string& line : lines) {
    const auto f = fx::split_fields(line);
    const std::string text = fx::unhex(f[0]);
    std::vector<std::string> expected;
    // Field 0 is the text and the rest are its lines, so a row with one field expects an empty
    // result.
    for (std::size_t k = 1; k < f.size(); ++k) expected.push_back(fx::unhex(f[k]));
    const std::vector<std::string_view> got = ud::splitlines(text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << line;
  }
}

TEST(UnifiedDiff, OnlyTwoValidUtf8StringsGetADiff) {
  // ED A0 80 is the three-byte form of the surrogate U+D800, which valid UTF-8 excludes.
  const std::string lone_surrogate = "a\n\xed\xa0\x80";
  struct Case {
    const char* name;
    Value old_value;
    Value new_value;
  };
  Case cases[] = {
      {"lone surrogate, old", Value::str_bytes(lone_surrogate), Value::str_utf8("a\nb")},
      {"lone surrogate, new", Value::str_utf8("a\nb"), Value::str_bytes(lone_surrogate)},
      {"not a string", Value::null(), Value::str_utf8("a\nb")},
      {"a number", Value::str_utf8("1\n2"), Value::from_u64(1)},
  };
  // Guards the table itself: were this value valid UTF-8, the surrogate rows would test nothing.
  ASSERT_FALSE(cases[0].old_value.as_str().is_utf8());
  for (const Case& c : cases) {
    EXPECT_EQ(ud::str_diff_field(c.old_value, c.new_value), std::nullopt) << c.name;
  }
}

}  // namespace
