// UTF-8 and WTF-8, decoded and encoded in one place. WTF-8 is UTF-8 that may also hold lone
// surrogates (U+D800..U+DFFF) in the three-byte form, which is how a Python str holding them is
// carried; its only sequences that are not UTF-8 start 0xED 0xA0..0xBF, since UTF-8 follows 0xED
// with 0x80..0x9F.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telva_base::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `bytes`, its code point
// written to `code_point`; 0, with `code_point` untouched, when `bytes` is empty or does not start
// with one (overlong forms, surrogates and code points past U+10FFFF are not well-formed).
constexpr std::size_t decode(std::string_view bytes, char32_t& code_point) noexcept {
  if (bytes.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t width;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < width || b(1) < lo || b(1) > hi) return 0;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  code_point = cp;
  return width;
}

// The same length without the code point.
constexpr std::size_t sequence_length(std::string_view bytes) noexcept {
  char32_t unused = 0;
  return decode(bytes, unused);
}

// Length of the maximal prefix of an ill-formed sequence at the start of non-empty `bytes` (at
// least 1): the lead byte and the continuation bytes that could still have begun a well-formed
// sequence. Each such prefix is one U+FFFD in a lossy decoding.
constexpr std::size_t maximal_subpart(std::string_view bytes) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = b(0);
  std::size_t width;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  if (n < bytes.size() && b(n) >= lo && b(n) <= hi) {
    ++n;
    while (n < width && n < bytes.size() && (b(n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// The width (1 to 4) that the lead byte of a well-formed UTF-8 or WTF-8 sequence announces.
constexpr std::size_t lead_width(unsigned char lead) noexcept {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Whether WTF-8 `bytes` starts with a lone surrogate. The bytes must be WTF-8, so the third byte
// of the sequence is there.
constexpr bool starts_with_surrogate(std::string_view bytes) noexcept {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xED &&
         static_cast<unsigned char>(bytes[1]) >= 0xA0;
}

// The code unit (U+0800..U+FFFF, surrogates included) of the three-byte sequence at the start of
// `bytes`, which must hold one.
constexpr char32_t three_byte_code(std::string_view bytes) noexcept {
  return ((static_cast<unsigned char>(bytes[0]) & 0x0Fu) << 12) |
         ((static_cast<unsigned char>(bytes[1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(bytes[2]) & 0x3Fu);
}

// Whether all of `bytes` is well-formed UTF-8 (a WTF-8 surrogate is not).
bool is_valid(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD (a WTF-8 lone
// surrogate gives three), as Python's "replace" error handler decodes.
std::string decode_lossy(std::string_view bytes);

// Appends the encoding of a code point below U+110000: UTF-8 for a scalar value, the WTF-8
// three-byte form for a surrogate.
void append(std::string& out, char32_t code_point);

}  // namespace telva_base::utf8
