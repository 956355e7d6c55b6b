#include "telva_core/lcs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "telva_core/bigint.hpp"
#include "telva_core/datetime.hpp"
#include "telva_core/lcs_fixture_values.hpp"
#include "telva_core/lcs_internal.hpp"
#include "telva_core/value.hpp"
#include "test_support.hpp"

namespace {

using telva_core::bigint::BigInt;
using telva_core::lcs::Match;
using telva_core::lcs::Opcode;
using telva_core::lcs::OpTag;
using telva_core::lcs::ScalarKey;
using telva_core::value::Value;
namespace fx = varnel_test::lcs_fixture;
namespace dt = telva_core::datetime;

ScalarKey key(const Value& v) {
  return telva_core::lcs::scalar_key(v);
}

std::string show(const std::vector<Opcode>& codes) {
  std::ostringstream out;
  for (const Opcode& c : codes) {
    out << "(" << static_cast<int>(c.tag) << " " << c.i1 << " " << c.i2 << " " << c.j1 << " "
        << c.j2 << ")";
  }
  return out.str();
}

struct OpcodeCase {
  bool autojunk = false;
  std::vector<Value> a;
  std::vector<Value> b;
  std::vector<Opcode> expected;
};

OpcodeCase parse_opcode_case(const std::string& line) {
  const std::vector<std::string_view> f = fx::split_fields(line);
  OpcodeCase c;
  std::size_t at = 0;
  c.autojunk = f[at++] == "1";
  for (auto* seq : {&c.a, &c.b}) {
    const auto n = fx::number<std::size_t>(f[at++]);
    for (std::size_t k = 0; k < n; ++k) seq->push_back(fx::parse_value(f[at++]));
  }
  const auto n = fx::number<std::size_t>(f[at++]);
  for (std::size_t k = 0; k < n; ++k) {
    Opcode op;
    op.tag = static_cast<OpTag>(fx::number<int>(f[at++]));
    op.i1 = fx::number<std::size_t>(f[at++]);
    op.i2 = fx::number<std::size_t>(f[at++]);
    op.j1 = fx::number<std::size_t>(f[at++]);
    op.j2 = fx::number<std::size_t>(f[at++]);
    c.expected.push_back(op);
  }
  return c;
}

// The fixture holds random scalar sequences (with Python-equal items of different types,
// popular items in long sequences, both autojunk settings) and difflib's opcodes for them.
TEST(LcsOpcodes, MatchDifflibOnGeneratedScalarSequences) {
  const auto lines = varnel_test::fixture_lines("lcs_scalars.txt", "ops");
  ASSERT_GT(lines.size(), 1000u);
  int failures = 0;
  for (std::size_t n = 0; n < lines.size() && failures < 5; ++n) {
    const OpcodeCase c = parse_opcode_case(lines[n]);
    const std::vector<Opcode> got = telva_core::lcs::opcodes_with(c.a, c.b, c.autojunk);
    if (got != c.expected) {
      ++failures;
      ADD_FAILURE() << "fixture line " << n + 1 << " (autojunk " << c.autojunk << ")\n  got      "
                    << show(got) << "\n  expected " << show(c.expected);
    }
  }
}

// The matcher with 8-bit ids restarts its run stamps many times on the fixture's short
// sequences; the results must not change.
TEST(LcsOpcodes, NarrowRunStampsRestartWithoutChangingResults) {
  const auto lines = varnel_test::fixture_lines("lcs_scalars.txt", "ops");
  std::size_t checked = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const OpcodeCase c = parse_opcode_case(lines[n]);
    if (c.a.size() > 100 || c.b.size() > 100) continue;
    // Numbering through an ordered map also checks that the key order agrees with equality.
    std::map<ScalarKey, std::uint8_t> ids;
    auto number = [&](const std::vector<Value>& seq) {
      std::vector<std::uint8_t> out;
      for (const Value& v : seq) {
        out.push_back(ids.try_emplace(key(v), static_cast<std::uint8_t>(ids.size())).first->second);
      }
      return out;
    };
    const std::vector<std::uint8_t> a = number(c.a);
    const std::vector<std::uint8_t> b = number(c.b);
    telva_core::lcs::internal::IdMatcher<std::uint8_t> matcher(
        std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), ids.size(), c.autojunk);
    const std::vector<Match> blocks = matcher.matching_blocks();
    ASSERT_EQ(telva_core::lcs::opcodes_from_blocks(blocks), c.expected) << "fixture line " << n + 1;
    ++checked;
  }
  EXPECT_GT(checked, 1000u);
}

// Every pair of a pool of scalars: keys are equal exactly when Python's == holds.
TEST(ScalarKeyTest, EqualityAgreesWithPython) {
  const auto lines = varnel_test::fixture_lines("lcs_scalars.txt", "eq");
  ASSERT_GT(lines.size(), 1000u);
  const telva_core::lcs::ScalarKeyHash hasher;
  for (const std::string& line : lines) {
    const auto f = fx::split_fields(line);
    const Value x = fx::parse_value(f[0]);
    const Value y = fx::parse_value(f[1]);
    const bool python_equal = f[2] == "1";
    const ScalarKey kx = key(x);
    const ScalarKey ky = key(y);
    EXPECT_EQ(kx == ky, python_equal) << line;
    EXPECT_EQ(ScalarKey::cmp(kx, ky), 0 <=> ScalarKey::cmp(ky, kx)) << line;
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
  ASSERT_TRUE(std::holds_alternative<ScalarKey::Big>(k.payload));
  EXPECT_EQ(std::get<ScalarKey::Big>(k.payload).value, fx::decimal_bigint("18446744073709551617"));
  // Beyond the float range, too.
  EXPECT_TRUE(
      std::holds_alternative<ScalarKey::Big>(key(big("1" + std::string(400, '0'))).payload));
}

TEST(ScalarKeyTest, OrderIsVariantThenPayload) {
  dt::DateTime naive_late{dt::Date{2020, 1, 2}, 0, 0, 0, 0, std::nullopt};
  dt::DateTime aware_early{dt::Date{2020, 1, 1}, 0, 0, 0, 0, 0};
  dt::Time naive_time{23, 0, 0, 0, std::nullopt};
  dt::Time aware_time{1, 0, 0, 0, 0};
  // Each row must sort strictly before the next.
  std::vector<Value> ascending;
  ascending.push_back(Value::null());
  ascending.push_back(Value::str_utf8(""));
  ascending.push_back(Value::str_utf8("\x7f"));
  ascending.push_back(Value::str_utf8("\xc3\xa9"));  // bytes compare unsigned
  ascending.push_back(Value::from_i64(-5));
  ascending.push_back(Value::from_f64(1.0));  // an Int key
  ascending.push_back(Value::from_u64(std::numeric_limits<std::uint64_t>::max()));
  ascending.push_back(big("-100000000000000000000000000001"));
  ascending.push_back(big("-100000000000000000000000000000"));
  ascending.push_back(big("100000000000000000000000000000"));
  ascending.push_back(Value::from_f64(0.5));
  ascending.push_back(Value::from_f64(2.5));
  ascending.push_back(Value::from_f64(std::numeric_limits<double>::infinity()));
  ascending.push_back(Value::from_f64(-1.5));  // bit order puts negative floats last
  ascending.push_back(Value::datetime(naive_late));
  ascending.push_back(Value::datetime(aware_early));  // naive before aware
  ascending.push_back(Value::date(dt::Date{1, 1, 1}));
  ascending.push_back(Value::date(dt::Date{2020, 1, 1}));
  ascending.push_back(Value::time(naive_time));
  ascending.push_back(Value::time(aware_time));
  ascending.push_back(Value::timedelta(dt::TimeDelta{-1, 999999}));
  ascending.push_back(Value::timedelta(dt::TimeDelta{0, 0}));
  ascending.push_back(Value::timedelta(dt::TimeDelta{0, 1}));
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ScalarKey::cmp(key(ascending[i]), key(ascending[i + 1])) < 0) << "row " << i;
  }
  const Value nan = Value::from_f64(std::nan(""));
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
  for (const Value& v : containers) {
    EXPECT_FALSE(telva_core::lcs::python_scalar_key(v).has_value());
    EXPECT_THROW(telva_core::lcs::scalar_key(v), std::logic_error);
  }
}

// Keys depart from Python on NaNs and on large 64-bit integers; the alignment follows the keys.
TEST(LcsOpcodes, AlignmentFollowsTheKeysWherePythonDiffers) {
  std::vector<Value> a;
  a.push_back(Value::from_u64(1));
  a.push_back(Value::from_f64(std::nan("")));
  a.push_back(Value::from_u64(1ULL << 60));
  a.push_back(big("18446744073709551616"));
  std::vector<Value> b;
  b.push_back(Value::from_f64(1.0));
  b.push_back(Value::from_f64(std::nan("")));
  b.push_back(Value::from_f64(std::ldexp(1.0, 60)));
  b.push_back(Value::from_f64(std::ldexp(1.0, 64)));
  const std::vector<Opcode> expected = {
      {0, 1, 0, 1, OpTag::Equal}, {1, 3, 1, 3, OpTag::Replace}, {3, 4, 3, 4, OpTag::Equal}};
  EXPECT_EQ(telva_core::lcs::opcodes_with(a, b, false), expected);
  // The very same NaN value matches itself.
  EXPECT_EQ(telva_core::lcs::opcodes_with(a, a, false),
            (std::vector<Opcode>{{0, 4, 0, 4, OpTag::Equal}}));
}

}  // namespace
