/*
 * Checks the conversion of text to floats and integers against results recorded from Python. Each
 * fixture line gives a text as hex bytes and the expected outcome of both conversions, where "-"
 * means that the text is refused.
 */
#include "telva_core/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace telva_core::number_text {
namespace {

TEST(TextConversions, ReadNumbersAsPythonDoes) {
  std::size_t cases = 0;
  for (const std::string& line : varnel_test::fixture_lines("numeric_texts.txt")) {
    std::istringstream fields(line);
    std::string hex, float_field, int_field;
    fields >> hex >> float_field >> int_field;
    std::string text;
    // A single dot stands for the empty text, since an empty field could not be read from a line
    // split on spaces.
    if (hex != ".") {
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    }
    const value::Str str = value::Str::from_bytes(text);
    const auto f = float_from_text(str);
    if (float_field == "-") {
      EXPECT_FALSE(f.has_value()) << "float('" << text << "')";
    } else if (float_field == "nan") {
      ASSERT_TRUE(f.has_value()) << "float('" << text << "')";
      EXPECT_TRUE(std::isnan(*f)) << "float('" << text << "')";
    } else {
      ASSERT_TRUE(f.has_value()) << "float('" << text << "')";
      // Comparing bits demands exact rounding and tells -0.0 from 0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*f), std::stoull(float_field, nullptr, 16))
          << "float('" << text << "')";
    }
    const auto n = int_from_text(str);
    if (int_field == "-") {
      EXPECT_FALSE(n.has_value()) << "int('" << text << "')";
    } else {
      // Comparing optionals makes a missing result a plain failure, with no dereference.
      EXPECT_EQ(n, std::optional<std::int64_t>(std::stoll(int_field))) << "int('" << text << "')";
    }
    ++cases;
  }
  EXPECT_GT(cases, 300u);
  // Texts that hold a lone surrogate convert to nothing.
  EXPECT_FALSE(float_from_text(value::Str::from_bytes("1\xed\xa0\x80")).has_value());
}

}  // namespace
}  // namespace telva_core::number_text
