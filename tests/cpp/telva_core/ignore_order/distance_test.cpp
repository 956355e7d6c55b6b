/*
 * Checks how the distance between two values is measured when items are paired under ignore_order.
 * Closed-form distances, the lengths that weigh a value, the price of a type change and Python
 * equality are tested alone on tables of cases, while leaf counts and pair distances go through a
 * DiffRun. A pair distance divides the changed leaves by the sum of both rough lengths. Tests of
 * caching keep one IgnoreOrderMemo across several runs, because value ids, resolver answers and
 * cached distances outlive a run there.
 */
#include "telva_core/ignore_order/distance.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report_lines.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/distance_cache.hpp"
#include "telva_core/ignore_order/distance_sizes.hpp"
#include "telva_core/ignore_order/ignore_order.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/ignore_order/value_hash.hpp"
#include "telva_core/path.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order::distance {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
namespace vb = varnel_test::vb;
using diff::options::DiffOptions;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string repr(const Value& v) {
  return path::python_repr(v);
}

DiffOptions options(bool ignore_order, std::size_t max_depth = 512) {
  DiffOptions o;
  o.max_depth = max_depth;
  o.ignore_order = ignore_order;
  return o;
}

// count_diff_leaves and pair_distance in a run under `o` that shares `memo`.
std::size_t leaves_in_run(const Value& a, const Value& b, std::size_t depth, const DiffOptions& o,
                          IgnoreOrderMemo& memo) {
  // The run is built anew for each call, so whatever carries over from one call to the next can
  // only come from the memo the caller passes in.
  diff::run::DiffRun run(o, memo);
  return count_diff_leaves(run, a, b, depth);
}
// ka and kb are the cache ids of a and b. Passing nullopt for either one makes pair_distance
// measure the pair without reading or filling the cache.
double distance_in_run(const Value& a, const Value& b, std::optional<std::uint64_t> ka,
                       std::optional<std::uint64_t> kb, std::size_t depth, const DiffOptions& o,
                       IgnoreOrderMemo& memo) {
  diff::run::DiffRun run(o, memo);
  return pair_distance(run, a, b, ka, kb, depth);
}

// The type change test reuses this struct and stores a whole leaf length in expected, which it
// casts back to std::size_t. NaN has its special meaning in the family distance table only.
struct PairCase {
  Value a;
  Value b;
  double expected;  // NaN: no family distance
};

TEST(FamilyDistance, ClosedFormWithCap) {
  std::vector<PairCase> cases;
  cases.push_back({i(1), i(2), 0.1});
  // (100 - 101) / (201 / 0.3) has the magnitude 0.3 / 201, so a gap of one weighs less between
  // large numbers than between 1 and 2, where it gives 0.1.
  cases.push_back({i(100), i(101), 0.3 / 201});
  cases.push_back({i(-1), i(1), 0.3});  // the sum is 0
  cases.push_back({i(-2), i(-1), 0.1});
  cases.push_back({i(5), f(5.0), 0.0});
  cases.push_back({b(true), i(2), 0.1});
  cases.push_back({i(1), f(kInf), 0.3});  // a NaN quotient takes the cap
  cases.push_back({f(kNan), f(kNan), 0.3});
  // inf - inf is NaN, which would take the cap like the pairs above, so equal values must give 0
  // before the quotient is looked at.
  cases.push_back({f(kInf), f(kInf), 0.0});
  // The raw result is 1001 / (999 / 0.3), about 0.3006, just over the cap.
  cases.push_back({i(1), i(-1000), 0.3});  // capped
  // 2^1100 does not fit in a double, yet the pair must still get a distance, and that distance is
  // the cap.
  cases.push_back({pow2(1100), i(1), 0.3});
  // A datetime against a date compares calendar dates, without applying the offset.
  cases.push_back({vb::datetime(2020, 1, 1, 23, 59), date(2020, 1, 1), 0.0});
  // 01:00 at +02:00 is 23:00 of the previous day in UTC, so applying the offset here would give a
  // nonzero distance.
  cases.push_back({date(2020, 1, 1), vb::datetime(2020, 1, 1, 1, 0, 0, 0, 7200), 0.0});
  // Between two datetimes the offset does count, and a naive one is read as UTC: 13:00 at +01:00
  // is 12:00.
  cases.push_back({vb::datetime(2020, 1, 1, 12), vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600), 0.0});
  // The half second is dropped, because times are measured in whole seconds.
  cases.push_back({time(12, 0, 0, 500000), time(12, 0), 0.0});
  cases.push_back({timedelta(1), timedelta(2), 0.1});
  cases.push_back({time(1, 0), date(2020, 1, 1), kNan});
  cases.push_back({i(1), s("1"), kNan});
  cases.push_back({none(), none(), kNan});
  cases.push_back({list(), list(), kNan});
  for (const auto& c : cases) {
    const auto d = family_distance(c.a, c.b);
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(d.has_value()) << repr(c.a) << " vs " << repr(c.b);
    } else {
      ASSERT_TRUE(d.has_value()) << repr(c.a) << " vs " << repr(c.b);
      // A tolerance is needed because literals such as 0.1 and 0.3 / 201 round differently from
      // the formula. Exact bits are checked separately.
      EXPECT_NEAR(*d, c.expected, 1e-15) << repr(c.a) << " vs " << repr(c.b);
    }
  }
  // The cap is exactly the double nearest 0.3 and it is returned as such.
  EXPECT_EQ(*family_distance(i(-1), i(1)), 0.3);
  EXPECT_EQ(*family_distance(i(1), i(-1000)), 0.3);
}

TEST(FamilyDistance, OrderOfOperationsIsFixed) {
  // |(x - y) / ((x + y) / 0.3)|, not 0.3 * |x - y| / |x + y|: the two differ in the last bit.
  const double x = 1.0;
  const double y = 2.0;
  const double expected = std::fabs((x - y) / ((x + y) / 0.3));
  // Comparing bit patterns leaves no room for rounding, so a rearranged formula fails even when it
  // is off by one unit in the last place.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*family_distance(i(1), i(2))),
            std::bit_cast<std::uint64_t>(expected));
  // Guards the test itself: if both forms gave the same double for 1 and 2, the check above could
  // not tell them apart.
  EXPECT_NE(expected, 0.3 * std::fabs(x - y) / std::fabs(x + y));
}

// The rough length counts one for the value itself plus its parts, dict keys included. The item
// length sums leaf values, so None and empty containers weigh 0 there.
struct LengthCase {
  Value v;
  std::size_t rough;
  std::size_t item;
};

TEST(Lengths, RoughAndItemLengths) {
  std::vector<LengthCase> cases;
  cases.push_back({none(), 1, 0});
  cases.push_back({s("x"), 1, 1});
  cases.push_back({list(), 1, 0});
  // Rough: 1 for the outer list, 1 for the number and 2 for the inner list with its number, 4 in
  // total. The item length counts just the two numbers.
  cases.push_back({list(i(1), list(i(2))), 4, 2});
  cases.push_back({list(none(), i(1), s("x")), 4, 2});
  cases.push_back({set(i(1), i(2)), 3, 2});
  cases.push_back({dict(), 1, 0});
  // The rough length takes all four entries at two each, 1 + 4 * 2 = 9, whereas the item length
  // leaves two of them out because of their keys.
  cases.push_back(
      {dict(entry("_a", i(1)), entry("b", i(2)), entry("old_type", i(3)), entry("new_type", i(4))),
       9, 2});
  // Five entries give a rough length of 1 + 5 * 2 = 11, and again only two of them count towards
  // the item length. The empty string is a key like others for the rough length.
  cases.push_back({dict(entry("new_path", i(1)), entry("old_value", i(1)),
                        entry("deep_distance", i(1)), entry("new_value", i(1)), entry("", i(1))),
                   11, 2});
  // A dict subclass follows the rules of a plain dict: 1 + 2 * 2 = 5 roughly, and one of the two
  // entries is left out of the item length.
  cases.push_back({with_class(ClassKind::DictSubclass, "Sub", "1",
                              entries(entry("_a", i(1)), entry("b", i(2)))),
                   5, 1});
  // A custom object weighs what its class says; class attributes do not add to its rough size.
  cases.push_back({with_class(ClassKind::Custom, "P", "1",
                              entries(entry("a", i(1)), entry("shared", list(i(1), i(2)))), 7, 3, 1,
                              16, {SharedText("shared")}),
                   3 + 1 + 2, 7});
  cases.push_back({with_class(ClassKind::Opaque, "P", "1", {}), 1, 0});
  for (const auto& c : cases) {
    EXPECT_EQ(rough_length(c.v), c.rough) << repr(c.v);
    EXPECT_EQ(item_length(c.v), c.item) << repr(c.v);
  }
}

// The first value is converted to the type of the second. If the result equals the second value
// the change costs the base, which is 1 for built-in types; otherwise the item length of the
// second value is added. The direction matters: "1.0" against 1.0 and 1.0 against "1.0" take
// different conversions.
TEST(TypeChangeLeafLength, ConversionsThatMatchWeighOnlyTheBase) {
  std::vector<PairCase> cases;
  cases.push_back({f(1.0), i(1), 1});
  cases.push_back({s("1"), i(1), 1});
  cases.push_back({s(" 1 "), i(1), 1});
  cases.push_back({s("\xc2\xa0+1\xe2\x80\x83"), i(1), 1});  // Unicode white space trims
  // Python's int() would accept the underscore, but this conversion does not, so the price is 1 +
  // 1.
  cases.push_back({s("1_0"), i(10), 2});
  cases.push_back({s("-"), i(0), 2});
  cases.push_back({s("9223372036854775808"), pow2(63), 2});  // beyond the signed 64-bit range
  cases.push_back({f(9223372036854775808.0), i(9223372036854775807), 1});  // saturates
  // Conversion to an integer truncates toward zero, so -2.7 becomes -2 and matches.
  cases.push_back({f(-2.7), i(-2), 1});
  cases.push_back({f(kInf), i(0), 2});
  // 2^63 is a power of two and therefore exact as a double, so the conversion loses nothing.
  cases.push_back({u(9223372036854775808ULL), f(9223372036854775808.0), 1});
  cases.push_back({u(9223372036854775808ULL), pow2(63), 2});
  // The integer turns into "1", not "1.0", so the texts differ.
  cases.push_back({i(1), s("1.0"), 2});
  cases.push_back({f(1.0), s("1.0"), 1});
  // The text is written without an exponent, where Python's str() would give 1e+16.
  cases.push_back({f(1e16), s("10000000000000000.0"), 1});
  cases.push_back({f(0.1), s("0.1"), 1});
  cases.push_back({f(-0.0), s("-0.0"), 1});
  // A float NaN converts to the text NaN.0, as the next case shows, so "nan" does not match.
  cases.push_back({f(kNan), s("nan"), 2});
  cases.push_back({f(kNan), s("NaN.0"), 1});
  cases.push_back({f(-kInf), s("-inf.0"), 1});
  // Text beyond the range of a double still converts: 1e400 overflows to infinity, and 1e-400
  // below underflows to zero.
  cases.push_back({s("1e400"), f(kInf), 1});
  cases.push_back({s(" -Infinity"), f(-kInf), 1});
  cases.push_back({s("1e-400"), f(0.0), 1});
  cases.push_back({s("1."), f(1.0), 1});
  cases.push_back({s(".5"), f(0.5), 1});
  // The text may well parse as NaN, but a NaN does not compare equal to another, so the change is
  // priced as a mismatch.
  cases.push_back({s("nan"), f(kNan), 2});
  cases.push_back({s("1 0"), f(10.0), 2});
  cases.push_back({s("0x10"), f(16.0), 2});
  cases.push_back({s("a\xed\xa0\x80"), s("x"), 2});
  cases.push_back({b(true), f(1.0), 1});
  cases.push_back({none(), s("None"), 1});
  cases.push_back({b(false), s("False"), 1});
  cases.push_back({pow2(70), s("1180591620717411303424"), 1});
  cases.push_back({vb::datetime(2020, 1, 1, 12), s("2020-01-01 12:00:00"), 1});
  cases.push_back({date(5, 1, 2), s("0005-01-02"), 1});
  cases.push_back({time(1, 2, 3, 4), s("01:02:03.000004"), 1});
  cases.push_back({timedelta(86400), s("1 day, 0:00:00"), 1});
  cases.push_back({list(i(1)), s("[1]"), 2});
  cases.push_back({list(i(1), i(2)), tuple(i(1), i(2)), 1});
  // (1, 2) becomes [1, 2], which differs from [1.0, False] in its second item, so the price is 1
  // plus the two leaves.
  cases.push_back({tuple(i(1), i(2)), list(f(1.0), b(false)), 3});
  cases.push_back({list(i(1), i(2)), set(i(2), i(1)), 1});
  cases.push_back({set(i(1)), frozenset(f(1.0)), 1});
  // Matches although the list repeats its item; a mismatch would have cost 1 + 2 = 3.
  cases.push_back({set(i(1)), list(i(1), i(1)), 1});
  cases.push_back({set(i(1)), list(i(2)), 2});
  // None converts to False but to no other empty or zero value: the pairs with 0, 0.0 and "" below
  // cost 2.
  cases.push_back({none(), b(false), 1});
  cases.push_back({none(), b(true), 2});
  cases.push_back({none(), i(0), 2});
  cases.push_back({none(), f(0.0), 2});
  cases.push_back({none(), s(""), 2});
  // Conversion to bool is by truthiness, so a nonempty string and a NaN match True and a zero
  // timedelta matches False.
  cases.push_back({s("x"), b(true), 1});
  cases.push_back({timedelta(0), b(false), 1});
  cases.push_back({f(kNan), b(true), 1});
  // None has item length 0, so the price is 1 whether or not the conversion matches.
  cases.push_back({i(1), none(), 1});
  cases.push_back({s("2020-01-01"), date(2020, 1, 1), 2});
  // A custom class brings its own base, here 3, and its item length, here 5, for a total of 8.
  cases.push_back({i(1), with_class(ClassKind::Custom, "P", "1", {}, 5, 0, 3), 8});
  for (const auto& c : cases) {
    EXPECT_EQ(type_change_leaf_length(c.a, c.b), static_cast<std::size_t>(c.expected))
        << repr(c.a) << " -> " << repr(c.b);
  }
}

struct EqCase {
  Value a;
  Value b;
  bool equal;
};

// Numbers compare by value across int, float and bool, also inside containers and as dict keys,
// while list and tuple stay unequal. A naive and an aware datetime differ even when they name the
// same instant, unlike in the family distance.
TEST(PythonEq, FollowsPythonEquality) {
  std::vector<EqCase> cases;
  cases.push_back({tuple(i(1), i(2)), tuple(f(1.0), i(2)), true});
  cases.push_back({list(i(1)), tuple(i(1)), false});
  cases.push_back({list(i(1)), list(i(1), i(1)), false});
  cases.push_back({dict(entry("a", i(1))), dict(entry("a", b(true))), true});
  cases.push_back({dict(entry("a", i(1))), dict(entry("b", i(1))), false});
  cases.push_back({dict(entry(i(1), s("a"))), dict(entry(f(1.0), s("a"))), true});
  cases.push_back({dict(entry(i(1), s("a"))), dict(entry(i(2), s("a"))), false});
  cases.push_back({set(i(1), i(2)), frozenset(f(2.0), i(1)), true});
  cases.push_back({set(i(1)), set(i(1), i(2)), false});
  cases.push_back({f(kNan), f(kNan), false});
  cases.push_back({vb::datetime(2020, 1, 1, 12), vb::datetime(2020, 1, 1, 12, 0, 0, 0, 0), false});
  cases.push_back({s("a"), list(), false});
  cases.push_back({with_class(ClassKind::Custom, "A", "1", entries(entry("x", i(1)))),
                   dict(entry("x", f(1.0))), true});
  for (const auto& c : cases) {
    EXPECT_EQ(python_eq(c.a, c.b), c.equal) << repr(c.a) << " == " << repr(c.b);
  }
  // The same object is passed twice, because two NaN values made separately compare unequal, as in
  // the table.
  const Value nan = f(kNan);
  EXPECT_TRUE(python_eq(nan, nan));  // a NaN equals itself only
}

struct LeafCase {
  const char* name;
  Value a;
  Value b;
  std::size_t leaves;
};

// Each case gets its own memo and runs without ignore_order, from depth 0.
TEST(CountDiffLeaves, Cases) {
  std::vector<LeafCase> cases;
  cases.push_back({"one changed item", list(i(1), i(2), i(3)), list(i(1), i(2), i(4)), 1});
  // Too few keys are shared to compare entry by entry, so the dict counts as replaced as a whole:
  // 2 leaves, not one for each of the five keys.
  cases.push_back({"dicts below the key overlap", dict(entry("a", i(1)), entry("b", i(2))),
                   dict(entry("c", i(3)), entry("d", i(4)), entry("_e", i(5))), 2});
  // The changed b and the added d count one leaf each; the removed c holds None, which weighs 0.
  cases.push_back({"dict entries", dict(entry("a", i(1)), entry("b", i(2)), entry("c", none())),
                   dict(entry("a", i(1)), entry("b", i(3)), entry("d", i(4))), 2});
  // Keys 1 and 1.0 are the same key with the same text, which leaves key 2 removed and key 3
  // added.
  cases.push_back({"non-string keys by python equality",
                   dict(entry(i(1), s("x")), entry(i(2), s("y"))),
                   dict(entry(f(1.0), s("x")), entry(i(3), s("z"))), 2});
  cases.push_back({"sets", set(i(1), i(2)), set(i(2), i(3)), 2});
  cases.push_back({"int against float", i(1), f(1.0), 1});
  cases.push_back({"int against float by value", i(1), f(2.0), 2});
  cases.push_back({"numbers", i(1), pow2(64), 1});
  cases.push_back({"same numbers", i(7), i(7), 0});
  cases.push_back({"strings", s("a"), s("b"), 1});
  cases.push_back({"datetimes by instant", vb::datetime(2020, 1, 1, 12),
                   vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600), 0});
  cases.push_back({"naive against aware time", time(12, 0), time(12, 0, 0, 0, 0), 1});
  cases.push_back({"list against tuple", list(i(1)), tuple(i(1)), 1});
  // The classes differ, so this is a type change: base 2 plus item length 5 of the second object.
  cases.push_back({"custom objects of two classes", with_class(ClassKind::Custom, "A", "1", {}, 4),
                   with_class(ClassKind::Custom, "B", "2", {}, 5, 0, 2), 7});
  cases.push_back({"custom objects of one class",
                   with_class(ClassKind::Custom, "A", "1",
                              entries(entry("x", i(1)), entry("y", i(1))), 4, 0, 1, 10),
                   with_class(ClassKind::Custom, "A", "1",
                              entries(entry("x", i(2)), entry("y", i(1))), 4, 0, 1, 11),
                   1});
  // Both sides carry the same object address, 10, so they count as unchanged without a look at x.
  // The case above differs in the address and does compare x.
  cases.push_back({"the same object",
                   with_class(ClassKind::Custom, "A", "1", entries(entry("x", i(1))), 4, 0, 1, 10),
                   with_class(ClassKind::Custom, "A", "1", entries(entry("x", i(2))), 4, 0, 1, 10),
                   0});
  // A cycle marker on the left ends the comparison with no change, but on the right it still
  // counts as a change.
  cases.push_back({"cycle on the left", with_class(ClassKind::Cycle, "A", "5", {}), i(1), 0});
  cases.push_back({"cycle on the right", i(1), with_class(ClassKind::Cycle, "A", "5", {}), 1});
  cases.push_back({"one opaque token", opaque("Thing", "1"), opaque("Thing", "1"), 0});
  cases.push_back({"two opaque tokens", opaque("Thing", "1"), opaque("Thing", "2"), 1});
  for (const auto& c : cases) {
    IgnoreOrderMemo memo;
    EXPECT_EQ(leaves_in_run(c.a, c.b, 0, options(false), memo), c.leaves) << c.name;
  }
}

TEST(CountDiffLeaves, NestedListsFollowTheRunsOptions) {
  IgnoreOrderMemo memo;
  const Value a = list(i(1), i(2), i(3));
  const Value b = list(i(3), i(1), i(2));
  // The lists hold the same items in another order, so the count must be 0 here and above 0 when
  // order matters.
  EXPECT_EQ(leaves_in_run(a, b, 0, options(true), memo), 0u);
  EXPECT_GT(leaves_in_run(a, b, 0, options(false), memo), 0u);
  // Past the remaining depth the nested diff fails, which counts as no change.
  const Value deep1 = list(list(list(i(1))));
  const Value deep2 = list(list(list(i(2))));
  // The numbers sit three levels down. From depth 0 they are within max_depth 3, from depth 2 they
  // would be at 5, and depth 5 is past the limit at once.
  EXPECT_EQ(leaves_in_run(deep1, deep2, 0, options(false, 3), memo), 1u);
  EXPECT_EQ(leaves_in_run(deep1, deep2, 2, options(false, 3), memo), 0u);
  EXPECT_EQ(leaves_in_run(deep1, deep2, 5, options(false, 3), memo), 0u);
}

TEST(CountDiffLeaves, ResolvesTokensWithTheResolver) {
  const Value answer = list(i(1), i(3));
  int calls = 0;
  // The answer is borrowed, so it is declared before the memo and outlives it.
  IgnoreOrderMemo memo([&](std::string_view identity) -> std::optional<diff::options::Resolution> {
    ++calls;
    if (identity == "a1") return diff::options::Resolution::borrowed(answer);
    return std::nullopt;
  });
  const Value token = opaque("Thing", "a1");
  const Value other = list(i(1), i(2));
  EXPECT_EQ(leaves_in_run(token, other, 0, options(false), memo), 1u);
  EXPECT_EQ(leaves_in_run(other, token, 0, options(false), memo), 1u);
  // The token was met on both sides and in two separate runs, yet the resolver ran once: the memo
  // keeps the answer.
  EXPECT_EQ(calls, 1);
}

TEST(CountDiffLeaves, TokensAnsweredWithThemselvesStopAtMaxDepth) {
  // Each token is answered with an object that holds the same token again, so both sides nest
  // without end. Tokens are answered down to max_depth; each answered object, the one at
  // max_depth included, adds its changed leaf v.
  const Value a = with_class(ClassKind::Custom, "A", "1",
                             entries(entry("ref", opaque("Thing", "a1")), entry("v", i(1))));
  const Value b = with_class(ClassKind::Custom, "A", "1",
                             entries(entry("ref", opaque("Thing", "b1")), entry("v", i(2))));
  IgnoreOrderMemo memo([&](std::string_view identity) -> std::optional<diff::options::Resolution> {
    return diff::options::Resolution::borrowed(identity == "a1" ? a : b);
  });
  // Depths 0 to 1000 inclusive are 1001 levels, each adding the change from 1 to 2 in v.
  EXPECT_EQ(
      leaves_in_run(opaque("Thing", "a1"), opaque("Thing", "b1"), 0, options(false, 1000), memo),
      1001u);
}

TEST(PairDistance, CachedPerPairOfValuesWhateverTheLevel) {
  IgnoreOrderMemo memo;
  const Value a = list(i(1), i(2), i(3));
  const Value b = list(i(1), i(2), i(4));
  const auto ka = memo.tables.dist_key_id(a);
  const auto kb = memo.tables.dist_key_id(b);
  ASSERT_TRUE(ka && kb);
  const double d = distance_in_run(a, b, ka, kb, 0, options(true), memo);
  // One changed leaf over the rough lengths of both lists, 4 + 4.
  EXPECT_DOUBLE_EQ(d, 1.0 / 8.0);
  ASSERT_EQ(memo.tables.distance_cache.size(), 1u);
  // Equal values met at another level find the same entry; a planted value proves the hit.
  memo.tables.store_distance(*ka, *kb, 0.25);
  // Clones are separate objects with equal contents, so getting the same ids back shows that ids
  // go by value and not by address.
  const Value a2 = a.clone();
  const Value b2 = b.clone();
  const auto ka2 = memo.tables.dist_key_id(a2);
  const auto kb2 = memo.tables.dist_key_id(b2);
  EXPECT_EQ(ka2, ka);
  EXPECT_EQ(kb2, kb);
  EXPECT_EQ(distance_in_run(a2, b2, ka2, kb2, 7, options(true), memo), 0.25);
  EXPECT_EQ(memo.tables.distance_cache.size(), 1u);
  EXPECT_EQ(memo.tables.dist_keys.size(), 2u);
  // Without both ids nothing is looked up or stored.
  EXPECT_DOUBLE_EQ(distance_in_run(a2, b2, std::nullopt, kb2, 0, options(true), memo), 1.0 / 8.0);
  // Reversed pairs are other entries.
  distance_in_run(b, a, kb, ka, 0, options(true), memo);
  EXPECT_EQ(memo.tables.distance_cache.size(), 2u);
  // A value equal to a key but of another class is another key.
  EXPECT_NE(memo.tables.dist_key_id(typed_of(ValueKind::List, "Mine", i(1), i(2), i(3))), ka);
  // With the cache switched off the planted 0.25 must be ignored and the true distance measured
  // again.
  memo.tables.use_distance_cache = false;
  EXPECT_DOUBLE_EQ(distance_in_run(a, b, ka, kb, 0, options(true), memo), 1.0 / 8.0);
}

TEST(PairDistance, ValuesHoldingNanGetNoCacheId) {
  IgnoreOrderMemo memo;
  const Value a = list(f(kNan), i(1));
  EXPECT_FALSE(memo.tables.dist_key_id(a).has_value());
  EXPECT_TRUE(memo.tables.dist_keys.empty());
  // In a list diff such items are still measured and paired, just never cached.
  const Value t1 = list(list(f(kNan), i(1), i(2), i(3)), s("x"));
  const Value t2 = list(list(f(kNan), i(1), i(2), i(4)), s("x"));
  diff::run::DiffRun run(options(true), memo);
  auto r = ignore_order_array_diff(run, t1.items(), t2.items(), 0);
  ASSERT_TRUE(r.ok());
  // (Under ignore_order every NaN item has one identity, so the NaNs themselves match.)
  EXPECT_EQ(varnel_test::report_lines(r.value()),
            std::vector<std::string>{"values_changed root[0][3] 3 -> 4"});
  EXPECT_TRUE(memo.tables.distance_cache.empty());
}

TEST(DistanceCache, GrowsAndReplaces) {
  DistanceCache cache;
  // A thousand inserts force the table to grow, and the size check shows that no entry was lost or
  // doubled on the way.
  for (std::uint64_t i = 0; i < 1000; ++i) cache.insert_or_assign(i, i * 7 % 13, 0.001 * i);
  EXPECT_EQ(cache.size(), 1000u);
  cache.insert_or_assign(5, 35 % 13, 0.5);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(cache.find(5, 35 % 13), 0.5);
  EXPECT_EQ(cache.find(999, 999 * 7 % 13), 0.999);
  // The id 13 was stored with 13 * 7 % 13 = 0, so (13, 5) must miss: half a key is not a hit.
  EXPECT_FALSE(cache.find(13, 5).has_value());
}

// Ids are found by hash and then by equality, so equal values must hash alike or the cache would
// give one value two ids. The pairs chosen differ in stored form: the sign of zero, or the offset
// of one instant.
TEST(DistKey, HashAgreesWithValueEquality) {
  struct Case {
    Value a;
    Value b;
  };
  std::vector<Case> equal;
  equal.push_back({f(0.0), f(-0.0)});
  equal.push_back({vb::datetime(2020, 1, 1, 12), vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600)});
  equal.push_back({time(12, 0, 0, 0, 0), time(13, 0, 0, 0, 3600)});
  equal.push_back({dict(entry("a", list(i(1))), entry(i(2), s("b"))),
                   dict(entry("a", list(i(1))), entry(i(2), s("b")))});
  equal.push_back({with_class(ClassKind::Custom, "P", "1", entries(entry("x", i(1))), 0, 0, 1, 3),
                   with_class(ClassKind::Custom, "P", "1", entries(entry("x", i(1))), 0, 0, 1, 3)});
  for (const auto& c : equal) {
    ASSERT_TRUE(c.a.eq(c.b)) << repr(c.a);
    EXPECT_EQ(value_hash(c.a), value_hash(c.b)) << repr(c.a);
    EXPECT_TRUE(DistKey(c.a, *value_hash(c.a)) == DistKey(c.b, *value_hash(c.b))) << repr(c.a);
  }
  const Value int_list = list(i(1));
  const Value float_list = list(f(1.0));
  // Both keys are given the same hash, 0, so the difference has to come from comparing the values.
  EXPECT_FALSE(DistKey(int_list, 0) == DistKey(float_list, 0));
  EXPECT_NE(value_hash(list(i(1), i(2))), value_hash(list(i(2), i(1))));
  // Value::eq finds a NaN unequal to itself, but not as a dict key.
  EXPECT_FALSE(value_hash(list(i(1), dict(entry("a", f(std::nan("")))))).has_value());
  // A value gets a hash when it equals itself, which a dict with a NaN key does.
  const Value nan_keyed = dict(entry(f(std::nan("")), i(1)));
  ASSERT_TRUE(nan_keyed.eq(nan_keyed));
  EXPECT_TRUE(value_hash(nan_keyed).has_value());
}

}  // namespace
}  // namespace telva_core::ignore_order::distance
