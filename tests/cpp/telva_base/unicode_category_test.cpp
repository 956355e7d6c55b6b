/*
 * Checks the category lookup for every code point against a fixture file of ranges, then the rule
 * for which characters a repr escapes. The fixture's first line is a flag saying whether the
 * generated table could be reproduced; each later line holds a first and last code point in hex
 * and a category name. The ranges must follow one another without gaps.
 */
#include "telva_base/unicode_category.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace telva_base::unicode {
namespace {

// Indexed by the enumerator's numeric value, so the order must match GeneralCategory.
constexpr const char* kNames[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                  "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                  "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};

TEST(UnicodeCategory, EveryCodePointMatchesUnicode16) {
  const std::vector<std::string> lines = varnel_test::fixture_lines("unicode_category.txt");
  ASSERT_FALSE(lines.empty());
  std::istringstream head(lines[0]);
  std::string word;
  int reproducible = 0;
  head >> word >> reproducible;
  ASSERT_EQ(word, "reproducible");
  EXPECT_EQ(reproducible, 1) << "unicode_category_table.cpp differs from what "
                                "tools/gen_unicode_category.py writes";
  char32_t next = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::istringstream fields(lines[k]);
    std::string first_hex, last_hex, name;
    fields >> first_hex >> last_hex >> name;
    const auto first = static_cast<char32_t>(std::stoul(first_hex, nullptr, 16));
    const auto last = static_cast<char32_t>(std::stoul(last_hex, nullptr, 16));
    // A gap or overlap between ranges would leave code points unchecked or checked twice.
    ASSERT_EQ(first, next);
    for (char32_t cp = first; cp <= last; ++cp) {
      const auto got = general_category(cp);
      ASSERT_EQ(kNames[static_cast<int>(got)], name)
          << std::hex << "U+" << static_cast<unsigned long>(cp);
    }
    next = last + 1;
  }
  // Shows that the last range reached the end of the code space.
  EXPECT_EQ(next, kCodePointLimit);
}

TEST(UnicodeCategory, BeyondTheCodeSpaceIsUnassigned) {
  EXPECT_EQ(general_category(0x110000), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0xFFFFFFFF), GeneralCategory::Cn);
}

TEST(UnicodeCategory, ReprEscapesSpaceSeparatorsButNotTheAsciiSpace) {
  // U+0020 and U+00A0 are both space separators, but only the first is printed as it is.
  EXPECT_FALSE(is_repr_escaped(U' '));
  EXPECT_TRUE(is_repr_escaped(0x00A0));
  EXPECT_TRUE(is_repr_escaped(0x3000));
  EXPECT_TRUE(is_repr_escaped(0x7F));
  EXPECT_TRUE(is_repr_escaped(0x1F));
  EXPECT_FALSE(is_repr_escaped(U'~'));
  EXPECT_FALSE(is_repr_escaped(0x1F600));
}

}  // namespace
}  // namespace telva_base::unicode
