/*
 * Checks BigInt and its use inside Number against a table of expected results read from a fixture
 * file, plus a few hand-written bounds. The oracle is parsed once and kept as text; the tests
 * decode the hex fields into integers, run the conversions and compare decimal text, bytes, float
 * bits and order. The last test covers the edges of the 128-bit range and the ways of making zero.
 */
#include "telva_core/value/bigint.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "telva_core/value/value.hpp"
#include "test_support.hpp"

namespace telva_core::bigint {
namespace {

// Reads two digits per byte. A leftover single character is ignored, so a one-character field
// decodes to no bytes, which from_signed_le_bytes reads as zero.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Digits are lower case because the result is compared as text with the fixture: the byte 0xAF has
// to come out as "af".
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// strtod also reads hexadecimal floats, so "0x1.8p+1" gives exactly 3.0 with no decimal rounding
// in between.
double parse_double(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

// Fields stay as text here; a test decodes what it needs, and the raw text can be printed when an
// assertion fails.
struct Oracle {
  struct Int {
    std::string decimal, to_bytes, shortest, as_float;
  };
  struct Exact {
    std::string float_hex, decimal;
  };
  struct Cmp {
    std::string a, b;
    int order;
  };
  std::vector<Int> ints;
  std::vector<Exact> exacts;
  std::vector<Cmp> cmps;
};

// The static local is filled on the first call and then shared by the oracle tests. The first word
// of a line selects the record type; a line with another tag is skipped.
const Oracle& oracle() {
  static const Oracle loaded = [] {
    Oracle o;
    for (const std::string& line : varnel_test::fixture_lines("bigint_oracle.txt")) {
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      if (tag == "I") {
        Oracle::Int i;
        fields >> i.decimal >> i.to_bytes >> i.shortest >> i.as_float;
        o.ints.push_back(i);
      } else if (tag == "X") {
        Oracle::Exact x;
        fields >> x.float_hex >> x.decimal;
        o.exacts.push_back(x);
      } else if (tag == "C") {
        Oracle::Cmp c;
        fields >> c.a >> c.b >> c.order;
        o.cmps.push_back(c);
      }
    }
    return o;
  }();
  return loaded;
}

TEST(BigIntOracle, BytesDecimalAndFloatMatchPython) {
  ASSERT_GT(oracle().ints.size(), 1000u);
  for (const auto& c : oracle().ints) {
    const BigInt n = BigInt::from_signed_le_bytes(from_hex(c.to_bytes));
    ASSERT_EQ(n.to_decimal(), c.decimal);
    ASSERT_EQ(to_hex(n.to_signed_le_bytes()), c.shortest) << c.decimal;
    // The shortest encoding reads back to the same value.
    ASSERT_EQ(BigInt::from_signed_le_bytes(n.to_signed_le_bytes()), n) << c.decimal;
    const double expected = parse_double(c.as_float);
    // Comparing bits rather than doubles demands the exact rounding and also tells 0.0 from -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(n.to_f64()), std::bit_cast<std::uint64_t>(expected))
        << c.decimal << " expected " << c.as_float;
    // Sign-magnitude reassembly from the digits gives the same integer.
    EXPECT_EQ(BigInt::from_sign_magnitude(
                  n.sign(), std::vector<std::uint64_t>(n.digits().begin(), n.digits().end())),
              n);
  }
}

TEST(BigIntOracle, NumberNormalisationAndAsF64FollowTheRange) {
  using value::Number;
  using value::NumberKind;
  for (const auto& c : oracle().ints) {
    const BigInt n = BigInt::from_signed_le_bytes(from_hex(c.to_bytes));
    const Number num = Number::from_bigint(n);
    const bool pos = !n.is_negative() && n.bit_length() <= 64;
    // The magnitude of -2^63 needs 64 bits yet still fits a signed 64-bit integer, so that one
    // value is let through by its digit. -2^63 - 1 also has 64 bits, but its digit is 2^63 + 1, so
    // it is expected to be Big.
    const bool neg = n.is_negative() && (n.bit_length() <= 63 ||
                                         (n.bit_length() == 64 && n.digits()[0] == (1ULL << 63)));
    const NumberKind expected = pos   ? NumberKind::PosInt
                                : neg ? NumberKind::NegInt
                                      : NumberKind::Big;
    ASSERT_EQ(num.kind(), expected) << c.decimal;
    ASSERT_EQ(num.to_bigint(), n) << c.decimal;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(num.as_f64()),
              std::bit_cast<std::uint64_t>(parse_double(c.as_float)))
        << c.decimal;
  }
}

TEST(BigIntOracle, ExactFromDoubleMatchesPythonInt) {
  for (const auto& c : oracle().exacts) {
    const auto n = BigInt::from_f64_exact(parse_double(c.float_hex));
    // A "-" in the decimal field means the double must give no integer; the other rows must give
    // exactly the listed one.
    if (c.decimal == "-") {
      EXPECT_FALSE(n.has_value()) << c.float_hex;
    } else {
      ASSERT_TRUE(n.has_value()) << c.float_hex;
      EXPECT_EQ(n->to_decimal(), c.decimal) << c.float_hex;
    }
  }
}

TEST(BigIntOracle, OrderMatchesPythonComparison) {
  using value::Number;
  for (const auto& c : oracle().cmps) {
    const BigInt a = BigInt::from_signed_le_bytes(from_hex(c.a));
    const BigInt b = BigInt::from_signed_le_bytes(from_hex(c.b));
    const auto order = a <=> b;
    // The fixture stores the order as -1, 0 or 1, so the comparison result is mapped to the same
    // three numbers.
    const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    ASSERT_EQ(got, c.order) << c.a << " vs " << c.b;
    // The same pair is compared again after normalisation, where the two sides may have landed in
    // different Number kinds; the order must not change.
    const auto num = Number::integer_cmp(Number::from_bigint(a), Number::from_bigint(b));
    ASSERT_EQ(num < 0 ? -1 : num > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

TEST(BigInt, MachineIntegersAndI128Bounds) {
  using i128 = __int128;
  // 2^127 does not fit the signed type, so the shift and the subtraction are done unsigned and the
  // result, 2^127 - 1, is cast afterwards.
  const i128 max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
  // Built from max because -2^127 has no positive counterpart in the type that could be negated.
  const i128 min = -max - 1;
  struct Case {
    BigInt n;
    std::string decimal;
    bool fits;
  };
  // Digits are 64 bits wide with the least significant first: {1, 1 << 63} is 2^127 + 1, so its
  // negative lies one below the smallest i128 and must not fit. The {0, 0} row checks that leading
  // zero digits and the minus sign both vanish.
  const Case cases[] = {
      {BigInt::from_i64(INT64_MIN), "-9223372036854775808", true},
      {BigInt::from_u64(UINT64_MAX), "18446744073709551615", true},
      {BigInt::from_i128(max), "170141183460469231731687303715884105727", true},
      {BigInt::from_i128(min), "-170141183460469231731687303715884105728", true},
      {BigInt::from_u128(static_cast<unsigned __int128>(max) + 1),
       "170141183460469231731687303715884105728", false},
      {BigInt::from_sign_magnitude(Sign::Negative, {1, 1ULL << 63}),
       "-170141183460469231731687303715884105729", false},
      {BigInt::from_sign_magnitude(Sign::Negative, {0, 0}), "0", true},
      {BigInt(), "0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.to_decimal(), c.decimal);
    const auto v = c.n.to_i128();
    EXPECT_EQ(v.has_value(), c.fits) << c.decimal;
    if (v.has_value()) {
      EXPECT_EQ(BigInt::from_i128(*v), c.n);
    }
  }
  // There is no negative zero: a zero magnitude drops its sign.
  EXPECT_TRUE(BigInt::from_sign_magnitude(Sign::Negative, {0}).is_zero());
  EXPECT_EQ(BigInt::from_signed_le_bytes({}), BigInt());
}

}  // namespace
}  // namespace telva_core::bigint
