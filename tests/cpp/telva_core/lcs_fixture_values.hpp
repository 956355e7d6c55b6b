// Parses the scalar tokens written by tests/cpp/fixtures/gen_lcs_scalars.py into values.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/value/bigint.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/value.hpp"

namespace varnel_test::lcs_fixture {

using telva_core::value::Value;

// The fields are views into the line, so the line must outlive them. Two spaces in a row give an
// empty field between them, but one trailing space adds none.
inline std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    // For the last field find returns npos, which min turns into the end of the line.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

template <class T>
T number(std::string_view text, int base = 10) {
  T out{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text has to be used up, so "12x" is refused just like an empty text or a value that
  // does not fit T.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    throw std::runtime_error("bad number in fixture: " + std::string(text));
  }
  return out;
}

// "." stands for the empty text.
inline std::string unhex(std::string_view hex) {
  if (hex == ".") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(number<unsigned>(hex.substr(i, 2), 16)));
  }
  return out;
}

// Multiplies the number so far by ten and adds the next digit, word by word. For
// 18446744073709551616 the last step computes 1844674407370955161 * 10 + 6 = 2^64, which leaves 0
// in the first word and carries 1 into a new one.
inline telva_core::bigint::BigInt decimal_bigint(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::vector<std::uint64_t> digits;  // little-endian base 2^64
  for (char c : text) {
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (std::uint64_t& d : digits) {
      const unsigned __int128 t = static_cast<unsigned __int128>(d) * 10 + carry;
      d = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    // A word is added only for a nonzero carry, so leading zeros add nothing and the top word is
    // never zero.
    if (carry != 0) digits.push_back(static_cast<std::uint64_t>(carry));
  }
  using telva_core::bigint::Sign;
  // Zero, also when written as "-0", leaves no words and is returned without a sign.
  if (digits.empty()) return {};
  return telva_core::bigint::BigInt::from_sign_magnitude(negative ? Sign::Negative : Sign::Positive,
                                                         std::move(digits));
}

// Splits "a<sep>b<sep>c" into integers.
inline std::vector<std::int64_t> ints(std::string_view text, std::string_view seps) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  // The <= lets an empty last part through to number, which throws, so a trailing separator or an
  // empty text is reported and not ignored.
  while (at <= text.size()) {
    // Each character of seps separates on its own. With "-T:." the text 2024-01-02T03:04:05.7
    // gives seven numbers.
    std::size_t end = text.find_first_of(seps, at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(number<std::int64_t>(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// Reads the number after '@' and cuts it off the caller's text. Without an '@' the text is left
// alone and the value has no offset, which differs from an offset of 0.
inline std::optional<std::int32_t> offset_of(std::string_view& text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto off = number<std::int32_t>(text.substr(at + 1));
  text = text.substr(0, at);
  return off;
}

// The first character selects the type and the rest is its payload, so a token must not be empty.
inline Value parse_value(std::string_view tok) {
  namespace dt = telva_core::datetime;
  const char tag = tok.front();
  std::string_view rest = tok.substr(1);
  switch (tag) {
    case 'n':
      return Value::null();
    case 'b':
      return Value::boolean(rest == "1");
    case 'i':
      return Value::from_bigint(decimal_bigint(rest));
    case 'f':
      // The payload is the bit pattern in hex, so NaNs and signed zeros arrive exactly.
      return Value::from_f64(std::bit_cast<double>(number<std::uint64_t>(rest, 16)));
    case 's':
      return Value::str_utf8(unhex(rest.empty() ? "." : rest));
    case 'd': {
      const auto f = ints(rest, "-");
      return Value::date(dt::Date{static_cast<std::int32_t>(f[0]), static_cast<std::uint8_t>(f[1]),
                                  static_cast<std::uint8_t>(f[2])});
    }
    case 'D': {
      // The offset has to be removed first: its '@' is no separator for ints, and a minus sign in
      // it would be taken as one.
      const auto off = offset_of(rest);
      const auto f = ints(rest, "-T:.");
      dt::DateTime v;
      v.date = dt::Date{static_cast<std::int32_t>(f[0]), static_cast<std::uint8_t>(f[1]),
                        static_cast<std::uint8_t>(f[2])};
      v.hour = static_cast<std::uint8_t>(f[3]);
      v.minute = static_cast<std::uint8_t>(f[4]);
      v.second = static_cast<std::uint8_t>(f[5]);
      // The last part is a whole number of microseconds and not a decimal fraction, so ".5" means
      // 5 microseconds.
      v.microsecond = static_cast<std::uint32_t>(f[6]);
      v.utc_offset = off;
      return Value::datetime(v);
    }
    case 't': {
      const auto off = offset_of(rest);
      const auto f = ints(rest, ":.");
      dt::Time v;
      v.hour = static_cast<std::uint8_t>(f[0]);
      v.minute = static_cast<std::uint8_t>(f[1]);
      v.second = static_cast<std::uint8_t>(f[2]);
      v.microsecond = static_cast<std::uint32_t>(f[3]);
      v.utc_offset = off;
      return Value::time(v);
    }
    case 'g': {
      const auto f = ints(rest, "/");
      // The parts are days, seconds and microseconds. For -1/86399/999999 the seconds become
      // -86400 + 86399 = -1, with 999999 microseconds added on top.
      return Value::timedelta(dt::TimeDelta{f[0] * 86400 + f[1], static_cast<std::uint32_t>(f[2])});
    }
    default:
      throw std::runtime_error("unknown fixture token: " + std::string(tok));
  }
}

}  // namespace varnel_test::lcs_fixture
