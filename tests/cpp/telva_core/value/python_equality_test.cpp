/*
 * Checks the keys that stand in for scalar values when they are compared, ordered or hashed.
 * Generated pairs confirm that key equality follows Python's ==, that the order is antisymmetric
 * and that equal keys hash alike; hand-written tables then pin the exceptions, the full sort order
 * and the refusal of containers. Key order goes by the kind of payload first and by its content
 * second.
 */
#include "telva_core/value/python_equality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telva_core/lcs_fixture_values.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/value.hpp"
#include "test_support.hpp"

namespace {

using telva_core::value::ScalarKey;
using telva_core::value::Value;
namespace fx = varnel_test::lcs_fixture;
namespace dt = telva_core::datetime;

// Pass scalars only: scalar_key throws std::logic_error for a container.
ScalarKey key(const Value& v) {
  return telva_core::value::scalar_key(v);
}

// Every pair of a pool of scalars: keys are equal exactly when Python's == holds.
TEST(ScalarKeyTest, EqualityAgreesWithPython) {
  const auto lines = varnel_test::fixture_lines("lcs_scalars.txt", "eq");
  ASSERT_GT(lines.size(), 1000u);
  const telva_core::value::ScalarKeyHash hasher;
  for (const std::string& line : lines) {
    const auto f = fx::split_fields(line);
    const Value x = fx::parse_value(f[0]);
    const Value y = fx::parse_value(f[1]);
    const bool python_equal = f[2] == "1";
    const ScalarKey kx = key(x);
    const ScalarKey ky = key(y);
    EXPECT_EQ(kx == ky, python_equal) << line;
    // Swapping the arguments must exactly reverse the result; comparing 0 with an ordering flips
    // its direction.
    EXPECT_EQ(ScalarKey::cmp(kx, ky), 0 <=> ScalarKey::cmp(ky, kx)) << line;
    // Unequal keys may share a hash, so nothing is asked of them.
    if (python_equal) {
      EXPECT_EQ(hasher(kx), hasher(ky)) << line;
    }
  }
}

Value big(std::string_view decimal) {
  return Value::from_bigint(fx::decimal_bigint(decimal));
}

// Where the keys deliberately part from Python's ==.
TEST(ScalarKeyTest, NaNAndSixtyFourBitIntegersAboveTwoTo53) {
  // Two NaNs made alike are still told apart, while the key of one Value equals itself. Under
  // Python's == both comparisons would be false.
  const Value nan1 = Value::from_f64(std::nan(""));
  const Value nan2 = Value::from_f64(std::nan(""));
  EXPECT_EQ(key(nan1), key(nan1));
  EXPECT_NE(key(nan1), key(nan2));  // same bits, different values

  struct Case {
    const char* name;
    Value x;
    Value y;
    bool equal;
  };
  const double two60 = std::ldexp(1.0, 60);
  // Up to 2^53 a double holds each integer exactly, and the keys agree. Above that a 64-bit
  // integer stays apart from the float even where the float is exact, as for 2^53 + 2 and 2^60.
  // Beyond 64 bits an integer that a float represents exactly matches it again, as for 2^64.
  Case cases[] = {
      {"2^53 and 2.0**53", Value::from_u64(1ULL << 53), Value::from_f64(std::ldexp(1.0, 53)), true},
      {"2^53+2 and its float", Value::from_u64((1ULL << 53) + 2),
       Value::from_f64(std::ldexp(1.0, 53) + 2), false},
      {"2^60 and 2.0**60", Value::from_u64(1ULL << 60), Value::from_f64(two60), false},
      {"-2^60 and -2.0**60", Value::from_i64(-(1LL << 60)), Value::from_f64(-two60), false},
      {"-2^63 and -2.0**63", Value::from_i64(std::numeric_limits<std::int64_t>::min()),
       Value::from_f64(-std::ldexp(1.0, 63)), false},
      {"2^64 and 2.0**64", big("18446744073709551616"), Value::from_f64(std::ldexp(1.0, 64)), true},
      {"-2^64 and -2.0**64", big("-18446744073709551616"), Value::from_f64(-std::ldexp(1.0, 64)),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(key(c.x) == key(c.y), c.equal) << c.name;

  // 2^64 + 1 rounds to 2^64, which differs from it, so it keeps its exact value.
  const ScalarKey k = key(big("18446744073709551617"));
  // Asserted first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<ScalarKey::Big>(k.payload));
  EXPECT_EQ(std::get<ScalarKey::Big>(k.payload).value, fx::decimal_bigint("18446744073709551617"));
  // Beyond the float range, too.
  EXPECT_TRUE(
      std::holds_alternative<ScalarKey::Big>(key(big("1" + std::string(400, '0'))).payload));
}

TEST(ScalarKeyTest, OrderIsVariantThenPayload) {
  // The naive values are later by the clock than the aware ones (2 January against 1 January,
  // 23:00 against 01:00), so their rows pass only if the missing offset is compared before the
  // time.
  dt::DateTime naive_late{dt::Date{2020, 1, 2}, 0, 0, 0, 0, std::nullopt};
  dt::DateTime aware_early{dt::Date{2020, 1, 1}, 0, 0, 0, 0, 0};
  dt::Time naive_time{23, 0, 0, 0, std::nullopt};
  dt::Time aware_time{1, 0, 0, 0, 0};
  // Each row must sort strictly before the next.
  std::vector<Value> ascending;
  ascending.push_back(Value::null());
  ascending.push_back(Value::str_utf8(""));
  // Read as signed chars, the next row's 0xc3 would be -61 and sort below this 0x7f.
  ascending.push_back(Value::str_utf8("\x7f"));
  ascending.push_back(Value::str_utf8("\xc3\xa9"));  // bytes compare unsigned
  ascending.push_back(Value::from_i64(-5));
  ascending.push_back(Value::from_f64(1.0));  // an Int key
  ascending.push_back(Value::from_u64(std::numeric_limits<std::uint64_t>::max()));
  // Even a hugely negative Big follows the largest Int key, since the payload kind is compared
  // before the value.
  ascending.push_back(big("-100000000000000000000000000001"));
  ascending.push_back(big("-100000000000000000000000000000"));
  ascending.push_back(big("100000000000000000000000000000"));
  // Floats with a fraction stay Float keys, which come after the Big ones; 1.0 above was sorted
  // among the integers.
  ascending.push_back(Value::from_f64(0.5));
  ascending.push_back(Value::from_f64(2.5));
  ascending.push_back(Value::from_f64(std::numeric_limits<double>::infinity()));
  // The sign bit is the top bit, so read as unsigned the bits of -1.5 (0xBFF8...) exceed those of
  // infinity (0x7FF0...).
  ascending.push_back(Value::from_f64(-1.5));  // bit order puts negative floats last
  ascending.push_back(Value::datetime(naive_late));
  ascending.push_back(Value::datetime(aware_early));  // naive before aware
  ascending.push_back(Value::date(dt::Date{1, 1, 1}));
  ascending.push_back(Value::date(dt::Date{2020, 1, 1}));
  ascending.push_back(Value::time(naive_time));
  ascending.push_back(Value::time(aware_time));
  // Microseconds stay non-negative and the seconds carry the sign, so {-1, 999999} is one
  // microsecond below zero.
  ascending.push_back(Value::timedelta(dt::TimeDelta{-1, 999999}));
  ascending.push_back(Value::timedelta(dt::TimeDelta{0, 0}));
  ascending.push_back(Value::timedelta(dt::TimeDelta{0, 1}));
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ScalarKey::cmp(key(ascending[i]), key(ascending[i + 1])) < 0) << "row " << i;
  }
  const Value nan = Value::from_f64(std::nan(""));
  // Rows 13 and 14 are -1.5 and the first datetime, the borders of the Float block. Inserting a
  // row above them shifts these indexes.
  EXPECT_TRUE(ScalarKey::cmp(key(nan), key(ascending[13])) > 0);  // NaN after every Float
  EXPECT_TRUE(ScalarKey::cmp(key(nan), key(ascending[14])) < 0);
}

TEST(ScalarKeyTest, ContainersHaveNoKey) {
  std::vector<Value> containers;
  containers.push_back(Value::list({}));
  containers.push_back(Value::tuple({}));
  containers.push_back(Value::set({}));
  containers.push_back(Value::frozenset({}));
  containers.push_back(Value::object(telva_core::value::Object::from_pairs({})));
  // The two entry points differ in how they refuse a container: one returns no key, the other
  // throws.
  for (const Value& v : containers) {
    EXPECT_FALSE(telva_core::value::python_scalar_key(v).has_value());
    EXPECT_THROW(telva_core::value::scalar_key(v), std::logic_error);
  }
}

}  // namespace
