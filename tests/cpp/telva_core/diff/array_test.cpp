/*
 * Compares pairs of lists and tuples and checks the exact findings, written as text lines. Two
 * methods compete: an alignment that matches equal items wherever they stand, and a positional
 * pass that compares items with the same index. The one with fewer findings is reported, and a tie
 * goes to the positional pass. Each test fills a table of cases and hands it to expect_cases,
 * which runs the diff on each and compares the lines in order. Errors such as a depth overrun
 * appear as lines too.
 */
#include "telva_core/diff/array.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using varnel_test::diff_lines;
using Lines = std::vector<std::string>;

// One comparison: the two values, the lines expected from it, and the depth limit. An empty
// expected list means no difference.
struct Case {
  const char* name;
  Value t1;
  Value t2;
  Lines expected;
  // Cases that leave this out get a limit far deeper than their values; the depth tests set it to
  // 0, 1 or 2.
  std::size_t max_depth = 512;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the case in a failure message, as all cases share the one assertion below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2, c.max_depth), c.expected);
  }
}

TEST(DiffArray, AlignmentAndTheFewerFindingsRule) {
  std::vector<Case> cases;
  cases.push_back({"empty against two items: a tie returns the positional report",
                   list(),
                   list(i(1), i(2)),
                   {"iterable_item_added root[0] 1", "iterable_item_added root[1] 2"}});
  cases.push_back({"int against equal float aligns as equal", list(i(1)), list(f(1.0)), {}});
  cases.push_back({"True against 1 aligns as equal", list(b(true)), list(i(1)), {}});
  // Aligning 1 with 1.0 leaves two changed items. By position that first pair would count as a
  // third finding.
  cases.push_back({"the alignment wins with fewer findings",
                   list(i(1), i(2), i(3)),
                   list(f(1.0), i(5), i(6)),
                   {"values_changed root[1] 2 -> 5", "values_changed root[2] 3 -> 6"}});
  // The alignment can keep only one of the two items, which costs one removal and one addition.
  // That equals the two positional changes.
  cases.push_back({"a swap ties and the positional report wins",
                   list(i(1), i(2)),
                   list(i(2), i(1)),
                   {"values_changed root[0] 1 -> 2", "values_changed root[1] 2 -> 1"}});
  // By position this would be two findings, 2 -> 3 and a removed 3, against one from the
  // alignment.
  cases.push_back({"a single deletion skips the positional pass",
                   list(i(1), i(2), i(3)),
                   list(i(1), i(3)),
                   {"iterable_item_removed root[1] 2"}});
  // The 1 aligns across indexes 0 and 1, so 2 at index 1 is paired with 5 at index 2. The main
  // path is the t1 position and new_path the t2 position. Changes are listed before additions,
  // although the added 0 comes first in the list.
  cases.push_back(
      {"a moved replace pair carries new_path",
       list(i(1), i(2)),
       list(i(0), i(1), i(5)),
       {"values_changed root[1] 2 -> 5 new_path=root[2]", "iterable_item_added root[0] 0"}});
  // The a and c items align, which leaves b against x and y. The first two form a pair and the
  // surplus y is an addition at its t2 position.
  cases.push_back({"a replace pair at equal positions has no new_path",
                   list(s("a"), s("b"), s("c")),
                   list(s("a"), s("x"), s("y"), s("c"), s("d")),
                   {"values_changed root[1] 'b' -> 'x'", "iterable_item_added root[2] 'y'",
                    "iterable_item_added root[4] 'd'"}});
  // A replace block longer on the t1 side: the surplus t1 items are removed at their own
  // positions, after the pair that carries the t2 position.
  cases.push_back({"a replace block with surplus t1 items",
                   list(i(0), i(1), i(2), i(3)),
                   list(i(1), i(9)),
                   {"values_changed root[2] 2 -> 9 new_path=root[1]",
                    "iterable_item_removed root[0] 0", "iterable_item_removed root[3] 3"}});
  cases.push_back({"a moved type change carries new_path",
                   list(i(1), s("x")),
                   list(i(0), i(1), f(2.5)),
                   {"type_changes root[1] str -> float 'x' -> 2.5 new_path=root[2]",
                    "iterable_item_added root[0] 0"}});
  // Both strings span two lines, so the finding also carries a unified diff of their text.
  cases.push_back({"multi-line strings of a replace pair get a diff",
                   list(s("a\nb"), i(1)),
                   list(s("a\nc"), i(1)),
                   {"values_changed root[0] 'a\\nb' -> 'a\\nc' "
                    "diff=--- \n+++ \n@@ -1,2 +1,2 @@\n a\n-b\n+c"}});
  // One container among the items is enough to rule out the alignment, even when the other items
  // are scalars.
  cases.push_back({"a container forces the positional comparison",
                   list(list(i(1))),
                   list(list(i(1)), i(2)),
                   {"iterable_item_added root[1] 2"}});
  cases.push_back({"positional comparison recurses into items",
                   list(dict(entry("a", i(1)))),
                   list(dict(entry("a", i(2)))),
                   {"values_changed root[0]['a'] 1 -> 2"}});
  // NaN is unequal to itself, so it becomes a replace pair and is reported as changed although
  // both sides look the same. The 1 still aligns.
  cases.push_back({"nan items never align",
                   list(f(NAN), i(1)),
                   list(f(NAN), i(1)),
                   {"values_changed root[0] nan -> nan"}});
  cases.push_back({"tuples are compared like lists",
                   tuple(i(1), i(2), i(3)),
                   tuple(i(1), i(3)),
                   {"iterable_item_removed root[1] 2"}});
  expect_cases(cases);
}

TEST(DiffArray, DatetimesAlignByInstantAndAwareness) {
  std::vector<Case> cases;
  // The last argument is the offset in seconds: 13:00 at 3600 is 12:00 UTC. The differing second
  // items leave one finding that shows the rest matched.
  cases.push_back({"same instant at different offsets aligns as equal",
                   list(datetime(2020, 1, 1, 13, 0, 0, 0, 3600), i(1)),
                   list(datetime(2020, 1, 1, 12, 0, 0, 0, 0), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  // Naive against aware never aligns, so the two form a replace pair; compared as a pair they
  // normalise to the same UTC value and give no finding.
  cases.push_back({"aware at offset zero against naive with the same clock",
                   list(datetime(2020, 1, 1, 12, 0, 0, 0, 0), i(1)),
                   list(datetime(2020, 1, 1, 12), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  // The naive 12:00 is read as UTC, and 13:00 at two hours ahead becomes 11:00 UTC.
  cases.push_back({"a changed datetime is shown in UTC",
                   list(datetime(2020, 1, 1, 12), i(1)),
                   list(datetime(2020, 1, 1, 13, 0, 0, 0, 3600 * 2), i(1)),
                   {"values_changed root[0] datetime.datetime(2020, 1, 1, 12, 0, "
                    "tzinfo=datetime.timezone.utc) -> datetime.datetime(2020, 1, 1, 11, 0, "
                    "tzinfo=datetime.timezone.utc)"}});
  // The types are compared before any conversion to UTC, so both values are shown without a
  // tzinfo.
  cases.push_back({"a datetime subclass in a replace pair is a type change",
                   list(datetime(2020, 1, 1, 12, 0, 0, 0, std::nullopt, "Stamp")),
                   list(datetime(2020, 1, 1, 13)),
                   {"type_changes root[0] Stamp -> datetime datetime.datetime(2020, 1, 1, 12, 0) "
                    "-> datetime.datetime(2020, 1, 1, 13, 0)"}});
  // 00:30 on the first day of year 1, at one hour ahead, falls in the year before in UTC, which a
  // datetime can't hold. The error takes the place of the finding.
  cases.push_back({"normalising a replace pair can fail",
                   list(datetime(1, 1, 1, 0, 30, 0, 0, 3600)),
                   list(datetime(2020, 1, 1)),
                   {"UtcOutOfRange root[0]"}});
  expect_cases(cases);
}

TEST(DiffArray, DepthAtTheLimit) {
  std::vector<Case> cases;
  // With a limit of 0 the root itself may be compared, but its items, one level down, may not.
  cases.push_back(
      {"a replace pair one level too deep", list(i(1)), list(i(2)), {"MaxDepth root[0] 0"}, 0});
  // The alignment's single finding makes the positional pass needless, so no pair of items is
  // compared and the limit isn't met.
  cases.push_back({"a single addition is recorded",
                   list(i(1)),
                   list(i(1), i(2)),
                   {"iterable_item_added root[1] 2"},
                   0});
  // Two findings do start the positional pass. It compares the items at index 0 and overruns the
  // limit, even though they are equal.
  cases.push_back({"two additions make the positional pass fail",
                   list(i(1)),
                   list(i(1), i(2), i(3)),
                   {"MaxDepth root[0] 0"},
                   0});
  // The added [2] sits at depth 1 and its item at depth 2. An added container is checked to its
  // full depth, not just recorded.
  cases.push_back({"a tail container reaching too deep",
                   list(list(i(1))),
                   list(list(i(1)), list(i(2))),
                   {"MaxDepth root[1] 1"},
                   1});
  cases.push_back({"a tail container within the limit",
                   list(list(i(1))),
                   list(list(i(1)), list(i(2))),
                   {"iterable_item_added root[1] [2]"},
                   2});
  expect_cases(cases);
}

TEST(DiffArray, UnchangedListsNeedNoAlignment) {
  // Below the root, equal scalar lists take the short way; the outcome must be the alignment's.
  std::vector<Case> cases;
  // The inner lists hold one scalar of each kind and must yield nothing. The outer 1 and 2 differ,
  // so the roots aren't equal and the comparison has to go down into the items.
  cases.push_back({"equal scalars of every kind",
                   list(list(none(), b(true), i(-3), pow2(90), f(0.5), s("x"), date(2020, 1, 2),
                             time(1, 2), timedelta(5), datetime(2020, 1, 1, 0, 0, 0, 0, 60)),
                        i(1)),
                   list(list(none(), b(true), i(-3), pow2(90), f(0.5), s("x"), date(2020, 1, 2),
                             time(1, 2), timedelta(5), datetime(2020, 1, 1, 0, 0, 0, 0, 60)),
                        i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  // Here 0 meets 0.0 and -0.0 meets 0: equal as numbers, though the types differ. The alignment
  // treats them as equal, so the short way must not report a type change.
  cases.push_back({"same keys, different stored values",
                   list(list(i(0), f(-0.0)), i(1)),
                   list(list(f(0.0), i(0)), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  expect_cases(cases);
}

}  // namespace
