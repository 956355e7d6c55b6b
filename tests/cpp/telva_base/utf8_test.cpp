#include "telva_base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace telva_base::utf8 {
namespace {

std::size_t standard_width(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

TEST(Utf8, EveryCodePointEncodesAndDecodesBack) {
  std::string bytes;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    bytes.clear();
    append(bytes, cp);
    ASSERT_EQ(bytes.size(), standard_width(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(lead_width(static_cast<unsigned char>(bytes[0])), bytes.size())
        << std::hex << static_cast<std::uint32_t>(cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(starts_with_surrogate(bytes), surrogate)
        << std::hex << static_cast<std::uint32_t>(cp);
    char32_t decoded = 0xFFFFFFFF;
    if (surrogate) {
      // The WTF-8 form of a lone surrogate is not UTF-8, but its code unit reads back.
      ASSERT_EQ(decode(bytes, decoded), 0u) << std::hex << static_cast<std::uint32_t>(cp);
      ASSERT_EQ(three_byte_code(bytes), cp);
    } else {
      ASSERT_EQ(decode(bytes, decoded), bytes.size()) << std::hex << static_cast<std::uint32_t>(cp);
      ASSERT_EQ(decoded, cp);
      // A sequence cut short is never well-formed.
      ASSERT_EQ(sequence_length(std::string_view(bytes).substr(0, bytes.size() - 1)), 0u);
    }
  }
}

TEST(Utf8, IllFormedSequencesAndTheirMaximalSubparts) {
  struct Case {
    std::string_view bytes;
    std::size_t maximal_subpart;
  };
  const Case cases[] = {
      {"\x80", 1},              // a continuation byte alone
      {"\xC0\xAF", 1},          // overlong two-byte form
      {"\xC1\xBF", 1},          // overlong two-byte form
      {"\xE0\x80\xAF", 1},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", 1},  // overlong four-byte form
      {"\xED\xA0\x80", 1},      // a surrogate
      {"\xF4\x90\x80\x80", 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 1},  // no such lead byte
      {"\xFF", 1},              // no such lead byte
      {"\xE2\x82", 2},          // cut short
      {"\xE2\x82"
       "a",
       2},                      // cut short before ASCII
      {"\xF0\x9F\x98", 3},      // cut short
      {"\xF0\x9F\x98\x41", 3},  // a fourth byte that does not continue
      {"\xE2\x28\xA1", 1},      // a second byte that does not continue
  };
  for (const Case& c : cases) {
    char32_t decoded = 0x41;
    EXPECT_EQ(decode(c.bytes, decoded), 0u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded, 0x41u) << "left untouched";
    EXPECT_EQ(maximal_subpart(c.bytes), c.maximal_subpart) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(is_valid(c.bytes));
  }
  char32_t decoded = 0;
  EXPECT_EQ(decode("", decoded), 0u);
  EXPECT_TRUE(is_valid(""));
}

}  // namespace
}  // namespace telva_base::utf8
