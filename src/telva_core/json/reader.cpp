/*
 * Lexes the strings and numbers of a JSON text and turns the byte offset of a failure into a line
 * and column. Each scanner returns a position along with its code: the first byte after the token
 * on success, otherwise the place to report. Strings are viewed in the source until a backslash
 * forces decoding into the caller's scratch buffer. Integers are gathered exactly while they fit
 * 64 bits, and other numbers are read as doubles. Nothing is kept here between calls, so the
 * caller must use a scratch-backed view before it scans again.
 */
#include "telva_core/json/reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "telva_base/utf8.hpp"

namespace telva_core::json {

// There is no default label, so a compiler can warn when a new code has no text. The last return
// covers values outside the enumerators.
std::string_view describe(ParseErrorCode code) noexcept {
  switch (code) {
    case ParseErrorCode::kNone:
      return "no error";
    case ParseErrorCode::kUnexpectedEnd:
      return "unexpected end of input";
    case ParseErrorCode::kExpectedValue:
      return "expected value";
    case ParseErrorCode::kInvalidLiteral:
      return "invalid literal";
    case ParseErrorCode::kInvalidNumber:
      return "invalid number";
    case ParseErrorCode::kNumberOutOfRange:
      return "number out of range";
    case ParseErrorCode::kControlCharacterInString:
      return "control character (U+0000 to U+001F) in string";
    case ParseErrorCode::kInvalidEscape:
      return "invalid escape";
    case ParseErrorCode::kInvalidUnicodeEscape:
      return "invalid \\u escape";
    case ParseErrorCode::kLoneSurrogate:
      return "lone surrogate in \\u escape";
    case ParseErrorCode::kInvalidUtf8:
      return "invalid UTF-8";
    case ParseErrorCode::kExpectedColon:
      return "expected ':'";
    case ParseErrorCode::kExpectedCommaOrBracket:
      return "expected ',' or ']'";
    case ParseErrorCode::kExpectedCommaOrBrace:
      return "expected ',' or '}'";
    case ParseErrorCode::kKeyMustBeString:
      return "key must be a string";
    case ParseErrorCode::kTrailingComma:
      return "trailing comma";
    case ParseErrorCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
    case ParseErrorCode::kTrailingCharacters:
      return "trailing characters";
    case ParseErrorCode::kStopped:
      return "stopped";
  }
  return "unknown error";
}

std::string ParseError::message() const {
  std::string out(describe(code));
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

ParseError locate_error(std::string_view text, ParseErrorCode code, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters: continuation bytes of UTF-8 sequences are not counted.
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return ParseError{code, offset, line, column};
}

namespace detail {
namespace {

// Bytes that end the plain run of a string: the quote, the backslash, control characters and
// every non-ASCII byte (which must be checked as UTF-8).
constexpr bool is_string_special(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// Filled at compile time through the constexpr constructor, so a lookup costs one load.
struct SpecialTable {
  bool special[256];
  constexpr SpecialTable() : special() {
    for (int c = 0; c < 256; ++c) special[c] = is_string_special(static_cast<unsigned char>(c));
  }
};
constexpr SpecialTable kSpecial;

inline bool special(char c) noexcept {
  // The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
  // index.
  return kSpecial.special[static_cast<unsigned char>(c)];
}

// memcpy allows any alignment. Byte order does not matter, since the caller asks only whether some
// byte matches, not which one.
inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether any of the eight bytes of v is special, checked a word at a time.
inline bool word_has_special(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // The XOR turns each byte equal to the quote into zero, and (x - ones) & ~x then raises the high
  // bit of zero bytes. A borrow can falsely mark the byte above, but only when a lower byte really
  // matched, so the yes or no for the whole word stays exact.
  const std::uint64_t quote = v ^ (ones * '"');
  const std::uint64_t backslash = v ^ (ones * '\\');
  const std::uint64_t below_space = v - ones * 0x20;
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  // A byte is below 0x20 or has its high bit set exactly when the subtraction borrowed into its
  // high bit or the byte had it set; ~v rules out false hits for bytes without the high bit.
  return ((zero_quote | zero_backslash | (below_space & ~v) | v) & highs) != 0;
}

// Skips bytes that need no attention.
inline const char* skip_plain(const char* p, const char* end) noexcept {
  while (end - p >= 8 && !word_has_special(load64(p))) p += 8;
  while (p < end && !special(*p)) ++p;
  // Now p is at end or on the first special byte: the word loop stops at a word holding one, or
  // with under eight bytes left, and the byte loop finds the exact place.
  return p;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at p. Fails with the offending position.
Scanned read_hex4(const char* p, const char* end, unsigned& unit) noexcept {
  unit = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
    const int h = hex_value(*p);
    if (h < 0) return {ParseErrorCode::kInvalidUnicodeEscape, p};
    // Four digits give at most 0xFFFF, so this cannot overflow. "00e9" ends as 14 * 16 + 9 = 233.
    unit = unit * 16 + static_cast<unsigned>(h);
  }
  return {ParseErrorCode::kNone, p};
}

// Decodes the escape whose backslash is at p into out.
Scanned decode_escape(const char* p, const char* end, std::string& out) {
  // Kept because surrogate errors point at the start of the escape, while bad hex digits are
  // reported at the digit itself.
  const char* const backslash = p;
  ++p;
  if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
  switch (*p) {
    case '"':
      out += '"';
      return {ParseErrorCode::kNone, p + 1};
    case '\\':
      out += '\\';
      return {ParseErrorCode::kNone, p + 1};
    case '/':
      out += '/';
      return {ParseErrorCode::kNone, p + 1};
    case 'b':
      out += '\b';
      return {ParseErrorCode::kNone, p + 1};
    case 'f':
      out += '\f';
      return {ParseErrorCode::kNone, p + 1};
    case 'n':
      out += '\n';
      return {ParseErrorCode::kNone, p + 1};
    case 'r':
      out += '\r';
      return {ParseErrorCode::kNone, p + 1};
    case 't':
      out += '\t';
      return {ParseErrorCode::kNone, p + 1};
    case 'u':
      break;
    default:
      return {ParseErrorCode::kInvalidEscape, p};
  }
  unsigned unit;
  Scanned s = read_hex4(p + 1, end, unit);
  if (s.code != ParseErrorCode::kNone) return s;
  p = s.next;
  // A low surrogate is valid only as the second half of a pair, and the code below consumes it
  // there, so meeting one first is an error.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return {ParseErrorCode::kLoneSurrogate, backslash};
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Only a low-surrogate escape right after completes the character.
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
      return {ParseErrorCode::kLoneSurrogate, backslash};
    }
    unsigned low;
    s = read_hex4(p + 2, end, low);
    if (s.code != ParseErrorCode::kNone) return s;
    if (low < 0xDC00 || low > 0xDFFF) return {ParseErrorCode::kLoneSurrogate, backslash};
    telva_base::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return {ParseErrorCode::kNone, s.next};
  }
  telva_base::utf8::append(out, unit);
  return {ParseErrorCode::kNone, p};
}

inline bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Decimal exponent of the leading significant digit of a number whose digits are all read
// already, used to tell an underflow (rounds to zero) from an overflow (refused).
bool is_underflow(const char* int_begin, const char* int_end, const char* frac_begin,
                  const char* frac_end, const char* exp_begin, const char* exp_end) noexcept {
  // For 123 the first digit has two digits after it, so lead is 2. For 0.00123 it sits at index 2
  // of the fraction, so lead is -3.
  long long lead = 0;
  bool found = false;
  for (const char* q = int_begin; q < int_end; ++q) {
    if (*q != '0') {
      lead = int_end - q - 1;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const char* q = frac_begin; q < frac_end; ++q) {
      if (*q != '0') {
        lead = -(q - frac_begin) - 1;
        found = true;
        break;
      }
    }
  }
  // With no digit but zeros the number is zero whatever its exponent says, so it must not be
  // refused as too large.
  if (!found) return true;
  long long exponent = 0;
  bool negative = false;
  const char* q = exp_begin;
  if (q < exp_end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  for (; q < exp_end; ++q) {
    // Growth stops once the exponent reaches a billion, so a very long run of exponent digits
    // cannot overflow the sum below.
    if (exponent < 1000000000LL) exponent = exponent * 10 + (*q - '0');
  }
  // The sign is enough because the caller asks only about numbers already found out of range:
  // 1e-400 gives -400, an underflow, and 1e400 gives 400, an overflow.
  return lead + (negative ? -exponent : exponent) < 0;
}

}  // namespace

// Runs in two stages. The first checks bytes in place and, if the quote comes before any
// backslash, returns a view of the source without copying. The second starts at the first
// backslash, with the text so far copied to scratch, and appends decoded escapes and plain runs.
// Running out of input before the closing quote is kUnexpectedEnd in both.
Scanned scan_string(const char* begin, const char* end, std::string& scratch,
                    std::string_view& out) noexcept {
  const char* p = begin;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(begin, static_cast<std::size_t>(p - begin));
      return {ParseErrorCode::kNone, p + 1};
    }
    if (c == '\\') break;
    if (c < 0x20) return {ParseErrorCode::kControlCharacterInString, p};
    // Only bytes from 0x80 up get here, since the other special bytes were handled above. A length
    // of 0 means no valid sequence starts at p.
    const std::size_t n =
        telva_base::utf8::sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n == 0) return {ParseErrorCode::kInvalidUtf8, p};
    p += n;
  }
  // Escapes present: the decoded text is built in the scratch buffer.
  scratch.assign(begin, p);
  for (;;) {
    if (*p == '\\') {
      const Scanned s = decode_escape(p, end, scratch);
      if (s.code != ParseErrorCode::kNone) return s;
      p = s.next;
    }
    const char* run = p;
    p = skip_plain(p, end);
    scratch.append(run, p);
    if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      // This view points into scratch, which the next string with escapes overwrites. The parser
      // hands it to the handler before scanning again.
      out = scratch;
      return {ParseErrorCode::kNone, p + 1};
    }
    if (c == '\\') continue;
    if (c < 0x20) return {ParseErrorCode::kControlCharacterInString, p};
    const std::size_t n =
        telva_base::utf8::sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n == 0) return {ParseErrorCode::kInvalidUtf8, p};
    scratch.append(p, n);
    p += n;
  }
}

// Needs at least one byte at begin, because it is read before any bounds check; the parser calls
// this only on a '-' or a digit.
Scanned scan_number(const char* begin, const char* end, NumberToken& out) noexcept {
  const char* p = begin;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
  const char* const int_begin = p;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // A leading zero ends the integer part. "01" therefore yields 0 with next at the '1', which the
  // parser then refuses as a trailing character or a missing comma.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    do {
      const unsigned d = static_cast<unsigned>(*p - '0');
      // Tested before multiplying. With magnitude 1844674407370955161 a next digit 5 gives exactly
      // 2^64-1 and passes, while 6 sets overflow. After that the magnitude wraps and is no longer
      // used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++p;
    } while (p < end && is_digit(*p));
  } else {
    return {ParseErrorCode::kInvalidNumber, p};
  }
  const char* const int_end = p;
  // The fraction and exponent start as empty ranges, which is_underflow reads as absent parts.
  const char* frac_begin = p;
  const char* frac_end = p;
  const char* exp_begin = p;
  const char* exp_end = p;
  bool is_float = false;
  if (p < end && *p == '.') {
    ++p;
    frac_begin = p;
    if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
    if (!is_digit(*p)) return {ParseErrorCode::kInvalidNumber, p};
    while (p < end && is_digit(*p)) ++p;
    frac_end = p;
    is_float = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    // The range includes the sign, which is_underflow parses itself.
    exp_begin = p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return {ParseErrorCode::kUnexpectedEnd, p};
    if (!is_digit(*p)) return {ParseErrorCode::kInvalidNumber, p};
    while (p < end && is_digit(*p)) ++p;
    exp_end = p;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = NumberToken::Kind::kU64;
      out.u64 = magnitude;
      return {ParseErrorCode::kNone, p};
    }
    // Zero is left out so that "-0" becomes a double and keeps its sign.
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      out.kind = NumberToken::Kind::kI64;
      // 2^63 does not fit a signed 64-bit integer, so it cannot be cast and then negated like
      // smaller magnitudes.
      out.i64 = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
      return {ParseErrorCode::kNone, p};
    }
    // "-0" and integers below -2^63 fall through to the float reading.
  }
  double value = 0;
  // Rereads the whole token, minus sign included. Integers that did not fit also come here and may
  // be rounded to the nearest double.
  const auto res = std::from_chars(begin, p, value, std::chars_format::general);
  // from_chars reports too large and too small with the same error and leaves value unchanged, so
  // the digits have to tell which it was.
  if (res.ec == std::errc::result_out_of_range) {
    if (!is_underflow(int_begin, int_end, frac_begin, frac_end, exp_begin, exp_end)) {
      return {ParseErrorCode::kNumberOutOfRange, begin};
    }
    // The sign survives an underflow: -1e-400 becomes -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p) {
    return {ParseErrorCode::kInvalidNumber, begin};
  }
  out.kind = NumberToken::Kind::kF64;
  out.f64 = value;
  return {ParseErrorCode::kNone, p};
}

}  // namespace detail
}  // namespace telva_core::json
