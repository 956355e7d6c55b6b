#include "telva_core/diff/set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_lines.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/ignore_order/terse_builders.hpp"

namespace telva_core::diff::set {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
using Lines = std::vector<std::string>;

Lines set_lines(const Value& t1, const Value& t2, std::size_t max_depth = 512) {
  ignore_order::IgnoreOrderMemo memo;
  run::DiffRun run(options::DiffOptions{max_depth, false}, memo);
  auto r = set_diff(run, t1.items(), t2.items(), 0);
  EXPECT_TRUE(run.path().empty());
  if (!r.ok()) return {"error " + r.error().path()};
  return varnel_test::report_lines(r.value());
}

struct Case {
  const char* name;
  Value t1;
  Value t2;
  Lines expected;
};

TEST(SetDiff, MembersOnOneSideAndTheirPaths) {
  std::vector<Case> cases;
  cases.push_back({"numbers",
                   St(I(1), I(2)),
                   St(I(2), I(3)),
                   {"set_item_added root[3] 3", "set_item_removed root[1] 1"}});
  cases.push_back({"strings",
                   St(S("a")),
                   St(S("b")),
                   {"set_item_added root['b'] 'b'", "set_item_removed root['a'] 'a'"}});
  cases.push_back(
      {"quotes are not escaped", St(S("it's")), St(), {"set_item_removed root['it's'] \"it's\""}});
  cases.push_back({"lone surrogate",
                   St(S("a\xed\xa0\x80z")),
                   St(),
                   {"set_item_removed root['a\\ud800z'] 'a\\ud800z'"}});
  cases.push_back({"datetime",
                   St(DT(2020, 1, 1, 12)),
                   St(),
                   {"set_item_removed root[2020-01-01 12:00:00] "
                    "datetime.datetime(2020, 1, 1, 12, 0)"}});
  cases.push_back({"date",
                   St(Dt(2020, 1, 2)),
                   St(),
                   {"set_item_removed root[2020-01-02] datetime.date(2020, 1, 2)"}});
  cases.push_back(
      {"time",
       St(Tm(9, 30, 0, 0, 3600)),
       St(),
       {"set_item_removed root[09:30:00+01:00] "
        "datetime.time(9, 30, tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))"}});
  cases.push_back({"timedelta",
                   St(TD(86400)),
                   St(),
                   {"set_item_removed root[1 day, 0:00:00] datetime.timedelta(days=1)"}});
  cases.push_back({"tuple and none",
                   St(N(), T(I(1), I(2))),
                   St(),
                   {"set_item_removed root[(1, 2)] (1, 2)", "set_item_removed root[None] None"}});
  cases.push_back({"python-equal members",
                   St(T(I(1), I(2)), FS(I(1))),
                   St(T(F(1.0), F(2.0)), FS(B(true))),
                   {}});
  cases.push_back({"int vs bool",
                   St(B(true)),
                   St(I(1)),
                   {"set_item_added root[1] 1", "set_item_removed root[True] True"}});
  // A time and a duration both render as 12:00:00: one path, holding the member recorded last.
  cases.push_back({"coinciding member texts",
                   St(Tm(12, 0), TD(43200)),
                   St(),
                   {"set_item_removed root[12:00:00] datetime.timedelta(seconds=43200)"}});
  cases.push_back({"empty sets", St(), St(), {}});
  cases.push_back({"frozensets", FS(I(1)), FS(), {"set_item_removed root[1] 1"}});
  for (const auto& c : cases) EXPECT_EQ(set_lines(c.t1, c.t2), c.expected) << c.name;
}

TEST(SetDiff, MemberDepthIsCheckedOneLevelBelowTheSet) {
  EXPECT_EQ(set_lines(St(I(1)), St(), 0), Lines{"set_item_removed root[1] 1"});
  EXPECT_EQ(set_lines(St(), St(FS(I(1))), 0), Lines{"error root[frozenset({1})]"});
  EXPECT_EQ(set_lines(St(), St(FS()), 0), Lines{"set_item_added root[frozenset()] frozenset()"});
}

TEST(SetDiff, WholeRunsAndTypeChanges) {
  const Value a = St(I(1));
  const Value b = FS(I(1));
  auto r = options::diff_with_resolver(a, b, options::DiffOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(varnel_test::report_lines(r.value()),
            Lines{"type_changes root set -> frozenset {1} -> frozenset({1})"});
  const Value nested1 = L(St(I(1), S("x")));
  const Value nested2 = L(St(I(2), S("x")));
  auto n = options::diff_with_resolver(nested1, nested2, options::DiffOptions{});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(varnel_test::report_lines(n.value()),
            (Lines{"set_item_added root[0][2] 2", "set_item_removed root[0][1] 1"}));
}

}  // namespace
}  // namespace telva_core::diff::set
