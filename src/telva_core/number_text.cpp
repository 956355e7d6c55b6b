/*
 * Reads a Str as a double or as a signed 64-bit integer and gives nullopt when the text does not
 * fit the grammar or, for integers, the range. Both readers first go through trimmed_utf8, which
 * refuses WTF-8 and returns a view over the Str's bytes, and then strip one sign themselves. The
 * float reader scans the whole grammar by hand before std::from_chars converts the text, while the
 * integer reader accumulates digits in 128 bits and tests the limit after each one.
 */
#include "telva_core/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include "telva_base/utf8.hpp"

namespace telva_core::number_text {

namespace {

// Python's str.isspace() over the code points of a valid UTF-8 text.
bool is_unicode_space(char32_t c) noexcept {
  // Python counts 0x1c to 0x1f as white space, which C's isspace does not.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The text with Unicode white space trimmed at both ends; nothing for a WTF-8 text.
std::optional<std::string_view> trimmed_utf8(const value::Str& s) {
  if (!s.is_utf8()) return std::nullopt;
  const std::string_view bytes = s.bytes();
  value::Wtf8Chars it(bytes);
  std::size_t at = 0;
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  // The byte offset `at` is advanced by hand, in step with the iterator, from the width of each
  // lead byte. For " 12 " the loop ends with first = 1 and last_end = 3, which gives "12".
  while (auto c = it.next()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const std::size_t width = telva_base::utf8::lead_width(b0);
    if (!is_unicode_space(static_cast<char32_t>(c->code))) {
      if (first == std::string_view::npos) first = at;
      // Moves past every non-space character, so inner white space stays in the view and is left
      // for the callers to refuse.
      last_end = at + width;
    }
    at += width;
  }
  // Empty or all-space text is an empty view, not nullopt; the float reader then refuses it for
  // lack of digits and the integer reader by its empty check.
  if (first == std::string_view::npos) return std::string_view();
  return bytes.substr(first, last_end - first);
}

// Folds only `a`, so `b` has to be given in lower case.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

}  // namespace

// float() of a text: an optional sign, then inf, infinity or nan in any case, or a decimal number
// with an optional exponent. Underscores and inner white space are refused.
std::optional<double> float_from_text(const value::Str& s) {
  const auto t = trimmed_utf8(s);
  if (!t) return std::nullopt;
  std::string_view text = *t;
  bool negative = false;
  // std::from_chars takes no leading '+', so the sign is removed here and applied to the result,
  // which also keeps "-0" as negative zero. A second sign stays in the text and fails the digit
  // scan.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(text, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  std::size_t i = 0;
  // Counts digits on both sides of the point together: "5." and ".5" pass, "." does not.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars leaves `value` unmodified here, so the result has to be worked out from the text.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as float() does; which one it is follows
    // from the decimal exponent of the first significant digit.
    long long leading = 0;  // decimal places of the first significant digit, from the point
    long long int_digits = 0;
    long long fraction_zeros = 0;
    long long first_int = -1;
    bool in_fraction = false;
    bool found = false;
    std::size_t k = 0;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      const char c = text[k];
      if (c == '.') {
        in_fraction = true;
      } else if (!in_fraction) {
        if (!found && c != '0') {
          found = true;
          first_int = int_digits;
        }
        ++int_digits;
      } else if (!found) {
        if (c != '0') {
          found = true;
          leading = -fraction_zeros;
        } else {
          ++fraction_zeros;
        }
      }
    }
    // The number is 0.d... times ten to the power leading + exponent. "0012e400" has int_digits =
    // 4 and first_int = 2, so 2 + 400 is positive and gives infinity; ".001e-400" has leading =
    // -2, and -402 gives zero.
    if (first_int >= 0) leading = int_digits - first_int;
    long long exponent = 0;
    if (k < text.size()) {
      std::string_view e = text.substr(k + 1);
      bool eneg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        eneg = e[0] == '-';
        e.remove_prefix(1);
      }
      // The cap keeps a very long exponent from overflowing long long.
      for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000000LL);
      if (eneg) exponent = -exponent;
    }
    value = found && leading + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> int_from_text(const value::Str& s) {
  const auto t = trimmed_utf8(s);
  if (!t) return std::nullopt;
  std::string_view text = *t;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // A magnitude of exactly 2^63 has to pass, because it is valid after a minus sign. Stopping
    // above it also keeps the next multiplication far inside 128 bits.
    if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // Negated in 128 bits, since 2^63 itself does not fit in std::int64_t.
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
  if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace telva_core::number_text
