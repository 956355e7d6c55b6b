/*
 * Pins how two sets are compared: members found on one side only are reported as added or removed,
 * each under a path made from the member's own text. Most checks go through set_lines, which calls
 * the set handler directly on the two member lists. The last test runs complete diffs, to show the
 * type check that comes before the handler and the path prefix of a set inside a list.
 */
#include "telva_core/diff/set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "telva_core/diff/options.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
using telva_core::diff::options::DiffOptions;
using telva_core::diff::set::set_diff;
using varnel_test::diff_lines;
using Lines = std::vector<std::string>;

// Only the members are handed over, not the kind of set, so a set against a frozenset is no type
// change here. The depth limit is a parameter so that tests can tighten it to 0.
Lines set_lines(const Value& t1, const Value& t2, std::size_t max_depth = 512) {
  return varnel_test::handler_lines(DiffOptions{max_depth, false}, [&](auto& run) {
    return set_diff(run, t1.items(), t2.items(), 0);
  });
}

struct Case {
  const char* name;
  Value t1;
  Value t2;
  Lines expected;
};

TEST(SetDiff, MembersOnOneSideAndTheirPaths) {
  std::vector<Case> cases;
  // The shared 2 gives no line. Additions are listed before removals.
  cases.push_back({"numbers",
                   set(i(1), i(2)),
                   set(i(2), i(3)),
                   {"set_item_added root[3] 3", "set_item_removed root[1] 1"}});
  cases.push_back({"strings",
                   set(s("a")),
                   set(s("b")),
                   {"set_item_added root['b'] 'b'", "set_item_removed root['a'] 'a'"}});
  // The path puts plain quotes around the text, whatever it contains, while the value beside it is
  // a proper Python repr and switches to double quotes.
  cases.push_back({"quotes are not escaped",
                   set(s("it's")),
                   set(),
                   {"set_item_removed root['it's'] \"it's\""}});
  cases.push_back({"lone surrogate",
                   set(s("a\xed\xa0\x80z")),
                   set(),
                   {"set_item_removed root['a\\ud800z'] 'a\\ud800z'"}});
  // The path uses Python's str form of the member and the value its repr; the two differ for
  // dates, times and durations.
  cases.push_back({"datetime",
                   set(datetime(2020, 1, 1, 12)),
                   set(),
                   {"set_item_removed root[2020-01-01 12:00:00] "
                    "datetime.datetime(2020, 1, 1, 12, 0)"}});
  cases.push_back({"date",
                   set(date(2020, 1, 2)),
                   set(),
                   {"set_item_removed root[2020-01-02] datetime.date(2020, 1, 2)"}});
  cases.push_back(
      {"time",
       set(time(9, 30, 0, 0, 3600)),
       set(),
       {"set_item_removed root[09:30:00+01:00] "
        "datetime.time(9, 30, tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))"}});
  cases.push_back({"timedelta",
                   set(timedelta(86400)),
                   set(),
                   {"set_item_removed root[1 day, 0:00:00] datetime.timedelta(days=1)"}});
  // None is written first but expected last, so the lines do not follow the order in which the
  // members were given.
  cases.push_back({"tuple and none",
                   set(none(), tuple(i(1), i(2))),
                   set(),
                   {"set_item_removed root[(1, 2)] (1, 2)", "set_item_removed root[None] None"}});
  // Inside a tuple or frozenset, elements match by Python equality: (1, 2) equals (1.0, 2.0), and
  // a frozenset of 1 equals one of True.
  cases.push_back({"python-equal members",
                   set(tuple(i(1), i(2)), frozenset(i(1))),
                   set(tuple(f(1.0), f(2.0)), frozenset(b(true))),
                   {}});
  // Direct members are stricter than nested ones: True and 1 stay two different members, although
  // Python would treat them as equal.
  cases.push_back({"int vs bool",
                   set(b(true)),
                   set(i(1)),
                   {"set_item_added root[1] 1", "set_item_removed root[True] True"}});
  // A time and a duration both render as 12:00:00: one path, holding the member recorded last.
  cases.push_back({"coinciding member texts",
                   set(time(12, 0), timedelta(43200)),
                   set(),
                   {"set_item_removed root[12:00:00] datetime.timedelta(seconds=43200)"}});
  cases.push_back({"empty sets", set(), set(), {}});
  cases.push_back({"frozensets", frozenset(i(1)), frozenset(), {"set_item_removed root[1] 1"}});
  for (const auto& c : cases) EXPECT_EQ(set_lines(c.t1, c.t2), c.expected) << c.name;
}

TEST(SetDiff, MemberDepthIsCheckedOneLevelBelowTheSet) {
  // With a limit of 0 a plain member of the root set still passes.
  EXPECT_EQ(set_lines(set(i(1)), set(), 0), Lines{"set_item_removed root[1] 1"});
  // The frozenset has a member of its own, which goes too deep for a limit of 0. The error names
  // the frozenset's path.
  EXPECT_EQ(set_lines(set(), set(frozenset(i(1))), 0), Lines{"error root[frozenset({1})]"});
  // An empty frozenset has nothing further down, so it passes under the same limit.
  EXPECT_EQ(set_lines(set(), set(frozenset()), 0),
            Lines{"set_item_added root[frozenset()] frozenset()"});
}

TEST(SetDiff, WholeRunsAndTypeChanges) {
  const Value a = set(i(1));
  // This local hides the builder function b within the test, so a bool value cannot be built with
  // b(...) here.
  const Value b = frozenset(i(1));
  // The members are equal, so the one finding comes from the type check, which only a complete
  // diff performs.
  EXPECT_EQ(diff_lines(a, b, DiffOptions{}),
            Lines{"type_changes root set -> frozenset {1} -> frozenset({1})"});
  // The member's text is appended to the path of the set itself: root[0] is the list element and
  // [2] the added member.
  const Value nested1 = list(set(i(1), s("x")));
  const Value nested2 = list(set(i(2), s("x")));
  EXPECT_EQ(diff_lines(nested1, nested2, DiffOptions{}),
            (Lines{"set_item_added root[0][2] 2", "set_item_removed root[0][1] 1"}));
}

}  // namespace
