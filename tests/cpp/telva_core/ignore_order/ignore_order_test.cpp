/*
 * Drives the order-insensitive diff of lists and compares its report, rendered as text lines, with
 * fixed expectations or with a second run. The helpers list_diff and items_diff call the list
 * operation directly and stop before the end-of-run rewrite, while diff_lines covers a whole run,
 * so one input can give different lines by the two routes. Scrambler feeds whole runs with random
 * values and reordered copies that must yield an empty report. The random tests use fixed seeds,
 * so a failure can be repeated with the same draws.
 */
#include "telva_core/ignore_order/ignore_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "report_lines.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/path.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
namespace vb = varnel_test::vb;
using diff::options::DiffOptions;
using Lines = std::vector<std::string>;

// The default of 512 keeps the depth limit far from the small values used here; the depth cases
// pass 0 to reach it at once.
DiffOptions ignoring_order(std::size_t max_depth = 512) {
  DiffOptions o;
  o.max_depth = max_depth;
  o.ignore_order = true;
  return o;
}

// The report of the list operation alone, before the end-of-run rewrite.
Lines list_diff(const Value& t1, const Value& t2, std::size_t max_depth = 512) {
  return varnel_test::handler_lines(ignoring_order(max_depth), [&](auto& run) {
    return ignore_order_array_diff(run, t1.items(), t2.items(), 0);
  });
}

// Expected lines are compared as an ordered vector, so their sequence matters too: changed values
// come first, then added items, then removed ones.
struct Case {
  const char* name;
  Value t1;
  Value t2;
  Lines expected;
};

TEST(IgnoreOrderListDiff, Cases) {
  std::vector<Case> cases;
  cases.push_back({"order", list(i(1), i(2)), list(i(2), i(1)), {}});
  // Both sides reduce to the distinct identities 1 and 2, so a different number of repeats is no
  // difference.
  cases.push_back({"repetition", list(i(1), i(1), i(2)), list(i(1), i(2), i(2)), {}});
  cases.push_back({"both empty", list(), list(), {}});
  cases.push_back({"nothing to pair with", list(), list(i(7)), {"iterable_item_added root[0] 7"}});
  // 1 and 1.0 are numerically equal but have separate identities, so they do not cancel out. They
  // are paired instead, and the pair's own diff reports the type.
  cases.push_back({"distinct identities at distance 0",
                   list(i(1)),
                   list(f(1.0)),
                   {"type_changes root[0] int -> float 1 -> 1.0"}});
  // One removed and one added key over 3 + 3 + 1 give a share of 2 / 7, well under the limit of
  // 0.7, so 3 and 4 may pair.
  cases.push_back({"close numbers pair",
                   list(i(1), i(2), i(3)),
                   list(i(1), i(2), i(4)),
                   {"values_changed root[2] 3 -> 4"}});
  // The change is reported where the item stood in the first list, and new_path is added because
  // its partner stands at index 2 rather than 0.
  cases.push_back({"pair keyed at the removed position",
                   list(i(10), s("x"), s("y")),
                   list(s("x"), s("y"), i(11)),
                   {"values_changed root[0] 10 -> 11 new_path=root[2]"}});
  // 4 removed and 3 added distinct keys over 5 + 4 + 1: exactly 0.7, so pairing runs.
  cases.push_back(
      {"unmatched share at 0.7",
       list(i(1), i(2), i(3), i(4), i(5)),
       list(i(1), i(6), i(7), i(8)),
       {"values_changed root[2] 3 -> 8 new_path=root[3]",
        "values_changed root[3] 4 -> 7 new_path=root[2]",
        "values_changed root[4] 5 -> 6 new_path=root[1]", "iterable_item_removed root[1] 2"}});
  // Here 4 removed and 4 added keys over 5 + 5 + 1 give 8 / 11, about 0.73. Pairing is skipped as
  // a whole, even for neighbours such as 5 and 6.
  cases.push_back({"unmatched share above 0.7",
                   list(i(1), i(2), i(3), i(4), i(5)),
                   list(i(1), i(6), i(7), i(8), i(9)),
                   {"iterable_item_added root[1] 6", "iterable_item_added root[2] 7",
                    "iterable_item_added root[3] 8", "iterable_item_added root[4] 9",
                    "iterable_item_removed root[1] 2", "iterable_item_removed root[2] 3",
                    "iterable_item_removed root[3] 4", "iterable_item_removed root[4] 5"}});
  // The unmatched share is 2 / 3, which still permits pairing, so it is the distance alone that
  // keeps 1 and -1 apart. A distance equal to 0.3 already counts as too far.
  cases.push_back({"distance 0.3 never pairs",
                   list(i(1)),
                   list(i(-1)),
                   {"iterable_item_added root[0] -1", "iterable_item_removed root[0] 1"}});
  cases.push_back({"strings are half apart",
                   list(s("a")),
                   list(s("b")),
                   {"iterable_item_added root[0] 'b'", "iterable_item_removed root[0] 'a'"}});
  // Every cross distance ties: the later added list chooses first and takes the later removed one.
  cases.push_back(
      {"ties",
       list(list(i(1), i(2), i(3), i(4)), list(i(1), i(2), i(3), i(5)), s("x"), s("y"), s("z")),
       list(list(i(1), i(2), i(3), i(6)), list(i(1), i(2), i(3), i(7)), s("x"), s("y"), s("z")),
       {"values_changed root[0][3] 4 -> 6", "values_changed root[1][3] 5 -> 7"}});
  // Same ties as above, but the partners sit at other indexes: pairs follow the values, and
  // new_path carries the partner's index followed by the inner [3].
  cases.push_back(
      {"ties, crossed positions",
       list(list(i(1), i(2), i(3), i(4)), list(i(1), i(2), i(3), i(5)), s("x"), s("y"), s("z")),
       list(s("x"), list(i(1), i(2), i(3), i(6)), s("y"), list(i(1), i(2), i(3), i(7)), s("z")),
       {"values_changed root[0][3] 4 -> 6 new_path=root[1][3]",
        "values_changed root[1][3] 5 -> 7 new_path=root[3][3]"}});
  // The inner diff knows only the change at [1]; the list operation then gives it a new_path whose
  // list-level index is the partner's, 1 instead of 0.
  cases.push_back({"nested pair retargeted below the list",
                   list(list(i(1), i(2)), s("x")),
                   list(s("x"), list(i(1), i(3))),
                   {"values_changed root[0][1] 2 -> 3 new_path=root[1][1]"}});
  // The inner lists pair 10 with 11 across positions 0 and 2, so the change already has a new_path
  // ending in [2]. Moving the outer item from 0 to 1 must replace only the outer index, giving
  // root[1][2].
  cases.push_back({"existing new_path keeps its deeper part",
                   list(list(i(10), s("x"), s("y")), s("z")),
                   list(s("z"), list(s("x"), s("y"), i(11))),
                   {"values_changed root[0][0] 10 -> 11 new_path=root[1][2]"}});
  // A repeated item is reported once, at its lowest index: 5 at 0 and 'q' at 1, with no line for
  // the second copies.
  cases.push_back({"repeated items at their first position",
                   list(i(5), i(5), s("a")),
                   list(s("a"), s("q"), s("q")),
                   {"iterable_item_added root[1] 'q'", "iterable_item_removed root[0] 5"}});
  cases.push_back(
      {"tuples by python equality", list(tuple(i(1), i(2))), list(tuple(f(1.0), f(2.0))), {}});
  // The shared 0 drops out and the two dicts pair, so only the entry that differs is reported
  // rather than a removed and an added dict.
  cases.push_back({"dicts pair entry by entry",
                   list(dict(entry("a", i(1)), entry("b", i(2))), i(0)),
                   list(i(0), dict(entry("a", i(1)), entry("b", i(3)))),
                   {"values_changed root[0]['b'] 2 -> 3 new_path=root[1]['b']"}});
  for (const auto& c : cases) EXPECT_EQ(list_diff(c.t1, c.t2), c.expected) << c.name;
}

TEST(IgnoreOrderListDiff, DepthLimits) {
  // A container item one level below max_depth fails the pre-check at its own position.
  EXPECT_EQ(list_diff(list(i(1), list(i(1))), list(), 0), Lines{"error root[1]"});
  // The added side is checked as well, even when the first list is empty. The error is the sole
  // line, with no added item beside it.
  EXPECT_EQ(list_diff(list(), list(dict(entry("a", i(1)))), 0), Lines{"error root[0]"});
  // Scalars pass it; the pair's own diff one level down then goes past max_depth.
  EXPECT_EQ(list_diff(list(i(1)), list(i(2)), 0), Lines{"error root[0]"});
  // 1 and 'b' do not pair, so no diff one level down is started and the limit of 0 is not hit.
  EXPECT_EQ(list_diff(list(i(1)), list(s("b")), 0),
            (Lines{"iterable_item_added root[0] 'b'", "iterable_item_removed root[0] 1"}));
}

// The report of the list operation over the items of t1 and t2 but those at `out1` and `out2`,
// which a caller settled as `common` identities both lists share.
Lines items_diff(const Value& t1, const Value& t2, const std::vector<std::uint64_t>& out1,
                 const std::vector<std::uint64_t>& out2, std::size_t common,
                 std::size_t max_depth = 512) {
  // The two vectors run in parallel: positions[n] is the index that items[n] had in the full list,
  // which is what the report has to name.
  struct Kept {
    std::vector<Value> items;
    std::vector<std::uint64_t> positions;
  };
  const auto keep = [](const Value& list, const std::vector<std::uint64_t>& out) {
    Kept kept;
    for (std::uint64_t p = 0; p < list.items().size(); ++p) {
      if (std::find(out.begin(), out.end(), p) != out.end()) continue;
      // Items are cloned because the source list is const and is diffed again in full by the
      // caller.
      kept.items.push_back(list.items()[p].clone());
      kept.positions.push_back(p);
    }
    return kept;
  };
  const Kept k1 = keep(t1, out1);
  const Kept k2 = keep(t2, out2);
  return varnel_test::handler_lines(ignoring_order(max_depth), [&](auto& run) {
    return ignore_order_items_diff(run, ListItems{k1.items, k1.positions},
                                   ListItems{k2.items, k2.positions}, common, 0);
  });
}

// Items left out that hold identities of both sides and of no other item change nothing: the
// report is the whole lists', positions and the share of unmatched identities included.
TEST(IgnoreOrderItemsDiff, ItemsLeftOutCountOnlyAsSharedIdentities) {
  // The field common counts distinct identities, not items. max_depth comes last with a default so
  // that most cases can leave it out.
  struct ItemsCase {
    const char* name;
    Value t1;
    Value t2;
    std::vector<std::uint64_t> out1;
    std::vector<std::uint64_t> out2;
    std::size_t common;
    std::size_t max_depth = 512;
  };
  const auto rec = [](std::int64_t id, std::int64_t v) {
    return dict(entry("id", i(id)), entry("v", i(v)));
  };
  std::vector<ItemsCase> cases;
  // 8 unmatched over 5 + 5 + 1 would forbid pairing; the shared identity brings the share to
  // 8 / 13.
  cases.push_back({"shared identity allows pairing",
                   list(i(1), i(2), i(3), i(4), i(5), s("s")),
                   list(i(1), i(6), i(7), i(8), i(9), s("s")),
                   {5},
                   {5},
                   1});
  // Left over are 10 at 1 and the first record at 3, against a record at 2 and 11 at 4. Their
  // places among the leftovers differ from these, so lost positions would show up in the paths.
  cases.push_back({"several shared identities at other positions",
                   list(s("a"), i(10), s("b"), rec(1, 1), rec(2, 2)),
                   list(rec(2, 2), s("b"), rec(1, 5), s("a"), i(11)),
                   {0, 2, 4},
                   {0, 1, 3},
                   3});
  // The leftovers hold two distinct identities a side, each twice, so the share must be counted as
  // 4 over 3 + 3 + 1 and not by items.
  cases.push_back({"repeated identities among the items handed over",
                   list(rec(1, 1), rec(1, 1), s("x"), i(4), i(4)),
                   list(s("x"), rec(1, 2), i(5), i(5), rec(1, 2)),
                   {2},
                   {0},
                   1});
  // Both leftover lists are empty, which must give an empty report.
  cases.push_back(
      {"everything left out", list(rec(1, 1), s("x")), list(s("x"), rec(1, 1)), {0, 1}, {0, 1}, 2});
  // The nested list is the first leftover but sits at index 1 of the full list, so the depth error
  // has to name root[1].
  cases.push_back({"depth checked at the items' positions",
                   list(s("a"), list(i(1))),
                   list(s("a"), i(2)),
                   {0},
                   {0},
                   1,
                   0});
  // The whole-list diff serves as the expectation, so these cases need no hand-written lines.
  for (const auto& c : cases) {
    EXPECT_EQ(items_diff(c.t1, c.t2, c.out1, c.out2, c.common, c.max_depth),
              list_diff(c.t1, c.t2, c.max_depth))
        << c.name;
  }
}

// The list operation alone reports an added and a removed string at root[0], as in the "strings
// are half apart" case. The rewrite at the end of a run merges the two into one change.
TEST(IgnoreOrderListDiff, WholeRunJoinsRemovedAndAddedAtOnePlace) {
  const Value t1 = list(s("a"));
  const Value t2 = list(s("b"));
  EXPECT_EQ(varnel_test::diff_lines(t1, t2, ignoring_order()),
            Lines{"values_changed root[0] 'a' -> 'b'"});
}

TEST(RetargetNewPaths, SetsOrReplacesTheListLevelSegment) {
  report::Report r;
  report::Path own{path::PathSegment::dict_key("k"), path::PathSegment::index(0),
                   path::PathSegment::index(4)};
  // This entry has no new_path yet, so retargeting must build one from its own path: ['k'][0][4]
  // becomes ['k'][7][4].
  r.insert_values_changed(path::PathSegment::to_vec(own), {i(1), i(2), std::nullopt, std::nullopt});
  report::Path deeper = path::PathSegment::to_vec(own);
  deeper.push_back(path::PathSegment::attribute("x"));
  report::Path moved = path::PathSegment::to_vec(deeper);
  // The existing new_path differs from the entry's own path in its third segment, 9 against 4, so
  // the result shows which of the two was taken as the base.
  moved[2] = path::PathSegment::index(9);
  r.insert_type_change(path::PathSegment::to_vec(deeper), {"int", "str", i(1), s("1"), moved});
  // An added item carries no new_path, so its line must come out unchanged.
  r.iterable_item_added.insert_or_assign(path::PathSegment::to_vec(own), i(3));
  // Segment 1, counted from 0 after the root, is the list level and becomes index 7; the segments
  // before and after it stay.
  report::retarget_new_paths(r, 1, 7);
  EXPECT_EQ(varnel_test::report_lines(r),
            (Lines{"type_changes root['k'][0][4].x int -> str 1 -> '1' new_path=root['k'][7][9].x",
                   "values_changed root['k'][0][4] 1 -> 2 new_path=root['k'][7][4]",
                   "iterable_item_added root['k'][0][4] 3"}));
}

// A random value and a copy of it whose lists and tuples, at every level, are shuffled and have
// some items repeated: under ignore_order the two are never told apart.
class Scrambler {
 public:
  explicit Scrambler(std::uint64_t seed) : rng_(seed) {}

  std::pair<Value, Value> pair(int depth) {
    // At depth 0 only the six scalar kinds can be drawn, which ends the recursion.
    const int kind = depth <= 0 ? pick(6) : pick(11);
    switch (kind) {
      case 0:
        return twice(i(pick(5) - 2));
      case 1:
        // NaN does not equal itself and -0.0 has its own bit pattern, so a copy matches only if
        // identities handle both.
        return twice(f(std::array<double, 5>{0.0, -0.0, 1.0, 2.5, std::nan("")}[pick(5)]));
      case 2:
        return twice(b(pick(2) == 1));
      case 3:
        return twice(s(std::string(1, static_cast<char>('a' + pick(3)))));
      case 4:
        return twice(none());
      case 5:
        return twice(vb::datetime(2020, 1, 1, pick(3)));
      case 6:
      case 7: {
        auto [a, b] = items(depth);
        return kind == 6 ? std::make_pair(Value::list(std::move(a)), Value::list(std::move(b)))
                         : std::make_pair(Value::tuple(std::move(a)), Value::tuple(std::move(b)));
      }
      case 8: {
        // Set members are compared strictly (a tuple's order counts), so they are not scrambled.
        std::vector<Value> a;
        std::vector<Value> b;
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          // Depth 0 keeps the members scalar, and both sets receive the same member in the same
          // order.
          auto [x, y] = pair(0);
          a.push_back(x.clone());
          b.push_back(std::move(x));
        }
        if (pick(2) == 0) return {Value::set(std::move(a)), Value::set(std::move(b))};
        return {Value::frozenset(std::move(a)), Value::frozenset(std::move(b))};
      }
      case 9:
      case 10: {
        std::vector<value::ObjectEntry> ea;
        std::vector<value::ObjectEntry> eb;
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
          auto [va, vb] = pair(depth - 1);
          // Keys run 'k', 'l' by index, so they are distinct within one dict, and both sides get
          // the same keys while their values may be scrambled.
          const std::string key(1, static_cast<char>('k' + i));
          ea.push_back(entry(key, std::move(va)));
          eb.push_back(entry(key, std::move(vb)));
        }
        // Half of the kind 10 draws add an integer key, giving dicts with mixed key types.
        if (kind == 10 && pick(2) == 0) {
          auto [ka, kb] = twice(i(pick(3)));
          auto [va, vb] = pair(depth - 1);
          ea.push_back(entry(std::move(ka), std::move(va)));
          eb.push_back(entry(std::move(kb), std::move(vb)));
        }
        return {Value::object(value::Object::from_pairs(std::move(ea))),
                Value::object(value::Object::from_pairs(std::move(eb)))};
      }
    }
    return twice(none());
  }

 private:
  // Returns 0 to n - 1, so n must be positive. The remainder is taken unsigned, before the cast,
  // so it cannot be negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // The copy has to be made before v is moved into the result.
  static std::pair<Value, Value> twice(Value v) {
    Value copy = v.clone();
    return {std::move(v), std::move(copy)};
  }
  // Items of a sequence and a scrambled copy: shuffled, some repeated.
  std::pair<std::vector<Value>, std::vector<Value>> items(int depth) {
    std::vector<Value> a;
    std::vector<Value> b;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      auto [x, y] = pair(depth - 1);
      // About one item in three goes into the copy twice, so b can be longer than a. The clone
      // must come before y is moved below.
      if (pick(3) == 0) b.push_back(y.clone());
      a.push_back(std::move(x));
      b.push_back(std::move(y));
    }
    std::shuffle(b.begin(), b.end(), rng_);
    return {std::move(a), std::move(b)};
  }

  // Each draw and shuffle advances this one generator, so a value depends on the seed and on the
  // draws before it.
  std::mt19937_64 rng_;
};

TEST(IgnoreOrderListDiff, ShuffledAndRepeatedItemsAreNeverReported) {
  Scrambler scrambler(99);
  for (int round = 0; round < 300; ++round) {
    auto [a, b] = scrambler.pair(4);
    // Wrapping makes the root a list even when a scalar or dict was drawn, so the pair is matched
    // as list items.
    const Value t1 = list(std::move(a));
    const Value t2 = list(std::move(b));
    EXPECT_EQ(varnel_test::diff_lines(t1, t2, ignoring_order()), Lines{})
        << path::python_repr(t1) << " vs " << path::python_repr(t2);
  }
}

// A larger list of mixed items with a few changes, diffed twice with fresh memos.
TEST(IgnoreOrderListDiff, ReportsAreDeterministic) {
  // Both calls of make share this generator, so the two lists are shuffled differently and their
  // matching items lie at different positions.
  std::mt19937_64 rng(7);
  const auto make = [&](bool changed) {
    std::vector<Value> items;
    for (int k = 0; k < 300; ++k) {
      const int kind = k % 4;
      // Nine items change, k = 0, 37, 74 up to 296, covering the four kinds. That is 18 unmatched
      // keys over 300 + 300 + 1, about 0.03, so pairing runs.
      const bool alter = changed && k % 37 == 0;
      const std::int64_t n = k + (alter ? 1000 : 0);
      if (kind == 0) {
        items.push_back(i(n));
      } else if (kind == 1) {
        items.push_back(list(i(n), s("x"), f(0.5 * static_cast<double>(k))));
      } else if (kind == 2) {
        // The id stays and only v changes, for k = 74 from 74 to -1074, so an altered record still
        // shares an entry with its old form.
        items.push_back(dict(entry("id", i(k)), entry("v", i(alter ? -n : n))));
      } else {
        items.push_back(tuple(i(n), s(std::to_string(k))));
      }
    }
    std::shuffle(items.begin(), items.end(), rng);
    return Value::list(std::move(items));
  };
  const Value t1 = make(false);
  const Value t2 = make(true);
  const Lines first = list_diff(t1, t2);
  // Without this, two empty reports would agree and the comparison below would prove nothing.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(list_diff(t1, t2), first);
}

}  // namespace
}  // namespace telva_core::ignore_order
