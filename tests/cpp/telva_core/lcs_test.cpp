/*
 * Checks sequence alignment against opcodes recorded from Python's difflib. Each fixture line is
 * decoded into two value sequences, the autojunk setting and the expected opcodes. One test runs
 * the public entry point on them, and another numbers the items itself and drives the internal
 * matcher with 8-bit ids. A last test uses hand-made values whose keys compare differently from
 * Python's equality.
 */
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

#include "telva_core/lcs_fixture_values.hpp"
#include "telva_core/lcs_internal.hpp"
#include "telva_core/value/bigint.hpp"
#include "telva_core/value/python_equality.hpp"
#include "telva_core/value/value.hpp"
#include "test_support.hpp"

namespace {

using telva_core::lcs::Match;
using telva_core::lcs::Opcode;
using telva_core::lcs::OpTag;
using telva_core::value::ScalarKey;
using telva_core::value::Value;
namespace fx = varnel_test::lcs_fixture;

ScalarKey key(const Value& v) {
  return telva_core::value::scalar_key(v);
}

// Prints the tag as its number followed by the two ranges, in the same field order as the fixture.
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

// A line is a flat list of fields: the autojunk flag, then each sequence as a count and its items,
// then the opcode count and five numbers per opcode. The cursor moves past every field read, so
// the reads must keep this order.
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
    // The number is cast directly, so the values of OpTag must agree with the tags in the fixture.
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
  // Stops after five failures, since each one prints two full opcode lists.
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
    // With at most 100 items on each side there are at most 200 distinct ids, which fit in 8 bits.
    if (c.a.size() > 100 || c.b.size() > 100) continue;
    // Numbering through an ordered map also checks that the key order agrees with equality.
    std::map<ScalarKey, std::uint8_t> ids;
    auto number = [&](const std::vector<Value>& seq) {
      std::vector<std::uint8_t> out;
      for (const Value& v : seq) {
        // A new key gets the map's size before insertion as its id, and a known key keeps its old
        // one, so x, y, x becomes 0, 1, 0.
        out.push_back(ids.try_emplace(key(v), static_cast<std::uint8_t>(ids.size())).first->second);
      }
      return out;
    };
    // Both sequences are numbered through the same map, so equal items get equal ids across them.
    // The matcher is given the final number of ids, so it is built after both.
    const std::vector<std::uint8_t> a = number(c.a);
    const std::vector<std::uint8_t> b = number(c.b);
    telva_core::lcs::internal::IdMatcher<std::uint8_t> matcher(
        std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), ids.size(), c.autojunk);
    const std::vector<Match> blocks = matcher.matching_blocks();
    ASSERT_EQ(telva_core::lcs::opcodes_from_blocks(blocks), c.expected) << "fixture line " << n + 1;
    ++checked;
  }
  // Makes sure that skipping the long sequences still leaves enough cases.
  EXPECT_GT(checked, 1000u);
}

Value big(std::string_view decimal) {
  return Value::from_bigint(fx::decimal_bigint(decimal));
}

// Keys depart from Python on NaNs and on large 64-bit integers; the alignment follows the keys.
TEST(LcsOpcodes, AlignmentFollowsTheKeysWherePythonDiffers) {
  // Item by item, 1 matches 1.0, two separate NaNs do not match, the integer 2^60 does not match
  // the float 2^60, and the big integer 2^64 does match its float. The two mismatches in the
  // middle are adjacent and form one Replace over 1 to 3.
  std::vector<Value> a;
  a.push_back(Value::from_u64(1));
  a.push_back(Value::from_f64(std::nan("")));
  a.push_back(Value::from_u64(1ULL << 60));
  a.push_back(big("18446744073709551616"));
  std::vector<Value> b;
  b.push_back(Value::from_f64(1.0));
  b.push_back(Value::from_f64(std::nan("")));
  // Powers of two are exact as doubles, so a mismatch here cannot come from rounding.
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
