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
#include "telva_core/ignore_order/ignore_order.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/ignore_order/terse_builders.hpp"
#include "telva_core/path.hpp"

namespace telva_core::ignore_order::distance {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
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
  diff::run::DiffRun run(o, memo);
  return count_diff_leaves(run, a, b, depth);
}
double distance_in_run(const Value& a, const Value& b, std::optional<std::uint64_t> ka,
                       std::optional<std::uint64_t> kb, std::size_t depth, const DiffOptions& o,
                       IgnoreOrderMemo& memo) {
  diff::run::DiffRun run(o, memo);
  return pair_distance(run, a, b, ka, kb, depth);
}

struct PairCase {
  Value a;
  Value b;
  double expected;  // NaN: no family distance
};

TEST(FamilyDistance, ClosedFormWithCap) {
  std::vector<PairCase> cases;
  cases.push_back({I(1), I(2), 0.1});
  cases.push_back({I(100), I(101), 0.3 / 201});
  cases.push_back({I(-1), I(1), 0.3});  // the sum is 0
  cases.push_back({I(-2), I(-1), 0.1});
  cases.push_back({I(5), F(5.0), 0.0});
  cases.push_back({B(true), I(2), 0.1});
  cases.push_back({I(1), F(kInf), 0.3});  // a NaN quotient takes the cap
  cases.push_back({F(kNan), F(kNan), 0.3});
  cases.push_back({F(kInf), F(kInf), 0.0});
  cases.push_back({I(1), I(-1000), 0.3});  // capped
  cases.push_back({Pow2(1100), I(1), 0.3});
  // A datetime against a date compares calendar dates, without applying the offset.
  cases.push_back({DT(2020, 1, 1, 23, 59), Dt(2020, 1, 1), 0.0});
  cases.push_back({Dt(2020, 1, 1), DT(2020, 1, 1, 1, 0, 0, 0, 7200), 0.0});
  cases.push_back({DT(2020, 1, 1, 12), DT(2020, 1, 1, 13, 0, 0, 0, 3600), 0.0});
  cases.push_back({Tm(12, 0, 0, 500000), Tm(12, 0), 0.0});
  cases.push_back({TD(1), TD(2), 0.1});
  cases.push_back({Tm(1, 0), Dt(2020, 1, 1), kNan});
  cases.push_back({I(1), S("1"), kNan});
  cases.push_back({N(), N(), kNan});
  cases.push_back({L(), L(), kNan});
  for (const auto& c : cases) {
    const auto d = family_distance(c.a, c.b);
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(d.has_value()) << repr(c.a) << " vs " << repr(c.b);
    } else {
      ASSERT_TRUE(d.has_value()) << repr(c.a) << " vs " << repr(c.b);
      EXPECT_NEAR(*d, c.expected, 1e-15) << repr(c.a) << " vs " << repr(c.b);
    }
  }
  // The cap is exactly the double nearest 0.3 and it is returned as such.
  EXPECT_EQ(*family_distance(I(-1), I(1)), 0.3);
  EXPECT_EQ(*family_distance(I(1), I(-1000)), 0.3);
}

TEST(FamilyDistance, OrderOfOperationsIsFixed) {
  // |(x - y) / ((x + y) / 0.3)|, not 0.3 * |x - y| / |x + y|: the two differ in the last bit.
  const double x = 1.0;
  const double y = 2.0;
  const double expected = std::fabs((x - y) / ((x + y) / 0.3));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*family_distance(I(1), I(2))),
            std::bit_cast<std::uint64_t>(expected));
  EXPECT_NE(expected, 0.3 * std::fabs(x - y) / std::fabs(x + y));
}

struct LengthCase {
  Value v;
  std::size_t rough;
  std::size_t item;
};

TEST(Lengths, RoughAndItemLengths) {
  std::vector<LengthCase> cases;
  cases.push_back({N(), 1, 0});
  cases.push_back({S("x"), 1, 1});
  cases.push_back({L(), 1, 0});
  cases.push_back({L(I(1), L(I(2))), 4, 2});
  cases.push_back({L(N(), I(1), S("x")), 4, 2});
  cases.push_back({St(I(1), I(2)), 3, 2});
  cases.push_back({D(), 1, 0});
  cases.push_back(
      {D(kv("_a", I(1)), kv("b", I(2)), kv("old_type", I(3)), kv("new_type", I(4))), 9, 2});
  cases.push_back({D(kv("new_path", I(1)), kv("old_value", I(1)), kv("deep_distance", I(1)),
                     kv("new_value", I(1)), kv("", I(1))),
                   11, 2});
  cases.push_back(
      {classed(ClassKind::DictSubclass, "Sub", "1", entries(kv("_a", I(1)), kv("b", I(2)))), 5, 1});
  // A custom object weighs what its class says; class attributes do not add to its rough size.
  cases.push_back(
      {classed(ClassKind::Custom, "P", "1", entries(kv("a", I(1)), kv("shared", L(I(1), I(2)))), 7,
               3, 1, 16, {SharedText("shared")}),
       3 + 1 + 2, 7});
  cases.push_back({classed(ClassKind::Opaque, "P", "1", {}), 1, 0});
  for (const auto& c : cases) {
    EXPECT_EQ(rough_length(c.v), c.rough) << repr(c.v);
    EXPECT_EQ(item_length(c.v), c.item) << repr(c.v);
  }
}

TEST(TypeChangeLeafLength, ConversionsThatMatchWeighOnlyTheBase) {
  std::vector<PairCase> cases;
  cases.push_back({F(1.0), I(1), 1});
  cases.push_back({S("1"), I(1), 1});
  cases.push_back({S(" 1 "), I(1), 1});
  cases.push_back({S("\xc2\xa0+1\xe2\x80\x83"), I(1), 1});  // Unicode white space trims
  cases.push_back({S("1_0"), I(10), 2});
  cases.push_back({S("-"), I(0), 2});
  cases.push_back({S("9223372036854775808"), Pow2(63), 2});  // beyond the signed 64-bit range
  cases.push_back({F(9223372036854775808.0), I(9223372036854775807), 1});  // saturates
  cases.push_back({F(-2.7), I(-2), 1});
  cases.push_back({F(kInf), I(0), 2});
  cases.push_back({U(9223372036854775808ULL), F(9223372036854775808.0), 1});
  cases.push_back({U(9223372036854775808ULL), Pow2(63), 2});
  cases.push_back({I(1), S("1.0"), 2});
  cases.push_back({F(1.0), S("1.0"), 1});
  cases.push_back({F(1e16), S("10000000000000000.0"), 1});
  cases.push_back({F(0.1), S("0.1"), 1});
  cases.push_back({F(-0.0), S("-0.0"), 1});
  cases.push_back({F(kNan), S("nan"), 2});
  cases.push_back({F(kNan), S("NaN.0"), 1});
  cases.push_back({F(-kInf), S("-inf.0"), 1});
  cases.push_back({S("1e400"), F(kInf), 1});
  cases.push_back({S(" -Infinity"), F(-kInf), 1});
  cases.push_back({S("1e-400"), F(0.0), 1});
  cases.push_back({S("1."), F(1.0), 1});
  cases.push_back({S(".5"), F(0.5), 1});
  cases.push_back({S("nan"), F(kNan), 2});
  cases.push_back({S("1 0"), F(10.0), 2});
  cases.push_back({S("0x10"), F(16.0), 2});
  cases.push_back({S("a\xed\xa0\x80"), S("x"), 2});
  cases.push_back({B(true), F(1.0), 1});
  cases.push_back({N(), S("None"), 1});
  cases.push_back({B(false), S("False"), 1});
  cases.push_back({Pow2(70), S("1180591620717411303424"), 1});
  cases.push_back({DT(2020, 1, 1, 12), S("2020-01-01 12:00:00"), 1});
  cases.push_back({Dt(5, 1, 2), S("0005-01-02"), 1});
  cases.push_back({Tm(1, 2, 3, 4), S("01:02:03.000004"), 1});
  cases.push_back({TD(86400), S("1 day, 0:00:00"), 1});
  cases.push_back({L(I(1)), S("[1]"), 2});
  cases.push_back({L(I(1), I(2)), T(I(1), I(2)), 1});
  cases.push_back({T(I(1), I(2)), L(F(1.0), B(false)), 3});
  cases.push_back({L(I(1), I(2)), St(I(2), I(1)), 1});
  cases.push_back({St(I(1)), FS(F(1.0)), 1});
  cases.push_back({St(I(1)), L(I(1), I(1)), 1});
  cases.push_back({St(I(1)), L(I(2)), 2});
  cases.push_back({N(), B(false), 1});
  cases.push_back({N(), B(true), 2});
  cases.push_back({N(), I(0), 2});
  cases.push_back({N(), F(0.0), 2});
  cases.push_back({N(), S(""), 2});
  cases.push_back({S("x"), B(true), 1});
  cases.push_back({TD(0), B(false), 1});
  cases.push_back({F(kNan), B(true), 1});
  cases.push_back({I(1), N(), 1});
  cases.push_back({S("2020-01-01"), Dt(2020, 1, 1), 2});
  cases.push_back({I(1), classed(ClassKind::Custom, "P", "1", {}, 5, 0, 3), 8});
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

TEST(PythonEq, FollowsPythonEquality) {
  std::vector<EqCase> cases;
  cases.push_back({T(I(1), I(2)), T(F(1.0), I(2)), true});
  cases.push_back({L(I(1)), T(I(1)), false});
  cases.push_back({L(I(1)), L(I(1), I(1)), false});
  cases.push_back({D(kv("a", I(1))), D(kv("a", B(true))), true});
  cases.push_back({D(kv("a", I(1))), D(kv("b", I(1))), false});
  cases.push_back({D(vk(I(1), S("a"))), D(vk(F(1.0), S("a"))), true});
  cases.push_back({D(vk(I(1), S("a"))), D(vk(I(2), S("a"))), false});
  cases.push_back({St(I(1), I(2)), FS(F(2.0), I(1)), true});
  cases.push_back({St(I(1)), St(I(1), I(2)), false});
  cases.push_back({F(kNan), F(kNan), false});
  cases.push_back({DT(2020, 1, 1, 12), DT(2020, 1, 1, 12, 0, 0, 0, 0), false});
  cases.push_back({S("a"), L(), false});
  cases.push_back(
      {classed(ClassKind::Custom, "A", "1", entries(kv("x", I(1)))), D(kv("x", F(1.0))), true});
  for (const auto& c : cases) {
    EXPECT_EQ(python_eq(c.a, c.b), c.equal) << repr(c.a) << " == " << repr(c.b);
  }
  const Value nan = F(kNan);
  EXPECT_TRUE(python_eq(nan, nan));  // a NaN equals itself only
}

struct LeafCase {
  const char* name;
  Value a;
  Value b;
  std::size_t leaves;
};

TEST(CountDiffLeaves, Cases) {
  std::vector<LeafCase> cases;
  cases.push_back({"one changed item", L(I(1), I(2), I(3)), L(I(1), I(2), I(4)), 1});
  cases.push_back({"dicts below the key overlap", D(kv("a", I(1)), kv("b", I(2))),
                   D(kv("c", I(3)), kv("d", I(4)), kv("_e", I(5))), 2});
  cases.push_back({"dict entries", D(kv("a", I(1)), kv("b", I(2)), kv("c", N())),
                   D(kv("a", I(1)), kv("b", I(3)), kv("d", I(4))), 2});
  cases.push_back({"non-string keys by python equality", D(vk(I(1), S("x")), vk(I(2), S("y"))),
                   D(vk(F(1.0), S("x")), vk(I(3), S("z"))), 2});
  cases.push_back({"sets", St(I(1), I(2)), St(I(2), I(3)), 2});
  cases.push_back({"int against float", I(1), F(1.0), 1});
  cases.push_back({"int against float by value", I(1), F(2.0), 2});
  cases.push_back({"numbers", I(1), Pow2(64), 1});
  cases.push_back({"same numbers", I(7), I(7), 0});
  cases.push_back({"strings", S("a"), S("b"), 1});
  cases.push_back(
      {"datetimes by instant", DT(2020, 1, 1, 12), DT(2020, 1, 1, 13, 0, 0, 0, 3600), 0});
  cases.push_back({"naive against aware time", Tm(12, 0), Tm(12, 0, 0, 0, 0), 1});
  cases.push_back({"list against tuple", L(I(1)), T(I(1)), 1});
  cases.push_back({"custom objects of two classes", classed(ClassKind::Custom, "A", "1", {}, 4),
                   classed(ClassKind::Custom, "B", "2", {}, 5, 0, 2), 7});
  cases.push_back(
      {"custom objects of one class",
       classed(ClassKind::Custom, "A", "1", entries(kv("x", I(1)), kv("y", I(1))), 4, 0, 1, 10),
       classed(ClassKind::Custom, "A", "1", entries(kv("x", I(2)), kv("y", I(1))), 4, 0, 1, 11),
       1});
  cases.push_back({"the same object",
                   classed(ClassKind::Custom, "A", "1", entries(kv("x", I(1))), 4, 0, 1, 10),
                   classed(ClassKind::Custom, "A", "1", entries(kv("x", I(2))), 4, 0, 1, 10), 0});
  cases.push_back({"cycle on the left", classed(ClassKind::Cycle, "A", "5", {}), I(1), 0});
  cases.push_back({"cycle on the right", I(1), classed(ClassKind::Cycle, "A", "5", {}), 1});
  cases.push_back({"one opaque token", opaque("1"), opaque("1"), 0});
  cases.push_back({"two opaque tokens", opaque("1"), opaque("2"), 1});
  for (const auto& c : cases) {
    IgnoreOrderMemo memo;
    EXPECT_EQ(leaves_in_run(c.a, c.b, 0, options(false), memo), c.leaves) << c.name;
  }
}

TEST(CountDiffLeaves, NestedListsFollowTheRunsOptions) {
  IgnoreOrderMemo memo;
  const Value a = L(I(1), I(2), I(3));
  const Value b = L(I(3), I(1), I(2));
  EXPECT_EQ(leaves_in_run(a, b, 0, options(true), memo), 0u);
  EXPECT_GT(leaves_in_run(a, b, 0, options(false), memo), 0u);
  // Past the remaining depth the nested diff fails, which counts as no change.
  const Value deep1 = L(L(L(I(1))));
  const Value deep2 = L(L(L(I(2))));
  EXPECT_EQ(leaves_in_run(deep1, deep2, 0, options(false, 3), memo), 1u);
  EXPECT_EQ(leaves_in_run(deep1, deep2, 2, options(false, 3), memo), 0u);
  EXPECT_EQ(leaves_in_run(deep1, deep2, 5, options(false, 3), memo), 0u);
}

TEST(CountDiffLeaves, ResolvesTokensWithTheResolver) {
  const Value answer = L(I(1), I(3));
  int calls = 0;
  IgnoreOrderMemo memo([&](std::string_view identity) -> std::optional<diff::options::Resolution> {
    ++calls;
    if (identity == "a1") return diff::options::Resolution::borrowed(answer);
    return std::nullopt;
  });
  const Value token = opaque("a1");
  const Value other = L(I(1), I(2));
  EXPECT_EQ(leaves_in_run(token, other, 0, options(false), memo), 1u);
  EXPECT_EQ(leaves_in_run(other, token, 0, options(false), memo), 1u);
  EXPECT_EQ(calls, 1);
}

TEST(CountDiffLeaves, TokensAnsweredWithThemselvesStopAtMaxDepth) {
  // Each token is answered with an object that holds the same token again, so both sides nest
  // without end. Tokens are answered down to max_depth; each answered object, the one at
  // max_depth included, adds its changed leaf v.
  const Value a =
      classed(ClassKind::Custom, "A", "1", entries(kv("ref", opaque("a1")), kv("v", I(1))));
  const Value b =
      classed(ClassKind::Custom, "A", "1", entries(kv("ref", opaque("b1")), kv("v", I(2))));
  IgnoreOrderMemo memo([&](std::string_view identity) -> std::optional<diff::options::Resolution> {
    return diff::options::Resolution::borrowed(identity == "a1" ? a : b);
  });
  EXPECT_EQ(leaves_in_run(opaque("a1"), opaque("b1"), 0, options(false, 1000), memo), 1001u);
}

TEST(PairDistance, CachedPerPairOfValuesWhateverTheLevel) {
  IgnoreOrderMemo memo;
  const Value a = L(I(1), I(2), I(3));
  const Value b = L(I(1), I(2), I(4));
  const auto ka = memo.tables.dist_key_id(a);
  const auto kb = memo.tables.dist_key_id(b);
  ASSERT_TRUE(ka && kb);
  const double d = distance_in_run(a, b, ka, kb, 0, options(true), memo);
  EXPECT_DOUBLE_EQ(d, 1.0 / 8.0);
  ASSERT_EQ(memo.tables.distance_cache.size(), 1u);
  // Equal values met at another level find the same entry; a planted value proves the hit.
  memo.tables.store_distance(*ka, *kb, 0.25);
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
  EXPECT_NE(memo.tables.dist_key_id(named_list("Mine", vec(I(1), I(2), I(3)))), ka);
  memo.tables.use_distance_cache = false;
  EXPECT_DOUBLE_EQ(distance_in_run(a, b, ka, kb, 0, options(true), memo), 1.0 / 8.0);
}

TEST(PairDistance, ValuesHoldingNanGetNoCacheId) {
  IgnoreOrderMemo memo;
  const Value a = L(F(kNan), I(1));
  EXPECT_FALSE(memo.tables.dist_key_id(a).has_value());
  EXPECT_TRUE(memo.tables.dist_keys.empty());
  // In a list diff such items are still measured and paired, just never cached.
  const Value t1 = L(L(F(kNan), I(1), I(2), I(3)), S("x"));
  const Value t2 = L(L(F(kNan), I(1), I(2), I(4)), S("x"));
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
  for (std::uint64_t i = 0; i < 1000; ++i) cache.insert_or_assign(i, i * 7 % 13, 0.001 * i);
  EXPECT_EQ(cache.size(), 1000u);
  cache.insert_or_assign(5, 35 % 13, 0.5);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(cache.find(5, 35 % 13), 0.5);
  EXPECT_EQ(cache.find(999, 999 * 7 % 13), 0.999);
  EXPECT_FALSE(cache.find(13, 5).has_value());
}

TEST(DistKey, HashAgreesWithValueEquality) {
  struct Case {
    Value a;
    Value b;
  };
  std::vector<Case> equal;
  equal.push_back({F(0.0), F(-0.0)});
  equal.push_back({DT(2020, 1, 1, 12), DT(2020, 1, 1, 13, 0, 0, 0, 3600)});
  equal.push_back({Tm(12, 0, 0, 0, 0), Tm(13, 0, 0, 0, 3600)});
  equal.push_back({D(kv("a", L(I(1))), vk(I(2), S("b"))), D(kv("a", L(I(1))), vk(I(2), S("b")))});
  equal.push_back({classed(ClassKind::Custom, "P", "1", entries(kv("x", I(1))), 0, 0, 1, 3),
                   classed(ClassKind::Custom, "P", "1", entries(kv("x", I(1))), 0, 0, 1, 3)});
  for (const auto& c : equal) {
    ASSERT_TRUE(c.a.eq(c.b)) << repr(c.a);
    EXPECT_EQ(value_hash(c.a), value_hash(c.b)) << repr(c.a);
    EXPECT_TRUE(DistKey(c.a) == DistKey(c.b)) << repr(c.a);
  }
  EXPECT_FALSE(DistKey(L(I(1))) == DistKey(L(F(1.0))));
  EXPECT_NE(value_hash(L(I(1), I(2))), value_hash(L(I(2), I(1))));
}

}  // namespace
}  // namespace telva_core::ignore_order::distance
