/*
 * Checks the report that collects the differences between two values: merging reports, counting
 * findings, joining removed and added items, and producing the output value. Findings are kept by
 * path in ordered maps, one map for each category, and the set and attribute pairs are created
 * when first needed. In the flow tested here, reports are filled, optionally merged, joined with
 * merge_mutual_add_removes and then turned into a value by to_value. The last tests run the long
 * steps with a cancellation check and look at what is left after a stop.
 */
#include "telva_core/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::report {
namespace {

using path::PathSegment;
using value::Value;

PathSegment I(std::uint64_t n) {
  return PathSegment::index(n);
}
PathSegment K(std::string_view key) {
  return PathSegment::dict_key(key);
}
PathSegment R(std::string text) {
  return PathSegment::key_repr(std::move(text));
}
PathSegment A(std::string_view name) {
  return PathSegment::attribute(name);
}

Path P(std::initializer_list<PathSegment> segments) {
  Path p;
  // Elements of an initializer_list are const and cannot be moved out, so each one is passed to
  // to_vec as a span of length one and its copy is stored.
  for (const PathSegment& s : segments) p.push_back(PathSegment::to_vec({&s, 1})[0]);
  return p;
}

Value S(std::string_view text) {
  return Value::str_utf8(text);
}
Value N(std::int64_t n) {
  return Value::from_i64(n);
}

std::string repr(const Value& v) {
  return path::python_repr(v);
}
std::string text(const Path& p) {
  return std::string(path::render_path(p).bytes());
}

// A copy of `map` as (rendered path, repr of value) pairs in path order.
std::vector<std::pair<std::string, std::string>> listing(const ValueMap& map) {
  // The order of the pairs is the map's own, so comparing two listings checks the path order too.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [p, v] : map) out.emplace_back(text(p), repr(v));
  return out;
}

using Listing = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Merge

// Both reports hold a finding at root[0] in every category, marked with their own name, plus
// `extra` findings of their own; the report with fewer findings must provide every shared entry.
Report marked_report(std::string_view marker, int extra, std::uint64_t first_extra) {
  Report r;
  const Path shared = P({I(0)});
  // A type change carries the marker in old_type, whereas the other categories carry it in a
  // value. The winner check therefore reads this one differently.
  r.insert_type_change(shared, TypeChangeEntry{std::string(marker), "int", N(1), N(2), {}});
  r.insert_values_changed(shared, ValuesChangedEntry{S(marker), N(2), {}, {}});
  r.dictionary_item_added.insert_or_assign(shared, S(marker));
  r.dictionary_item_removed.insert_or_assign(shared, S(marker));
  r.iterable_item_added.insert_or_assign(shared, S(marker));
  r.iterable_item_removed.insert_or_assign(shared, S(marker));
  r.set_items_mut().added.insert_or_assign(shared, S(marker));
  r.set_items_mut().removed.insert_or_assign(shared, S(marker));
  r.attribute_items_mut().added.insert_or_assign(shared, S(marker));
  r.attribute_items_mut().removed.insert_or_assign(shared, S(marker));
  for (int i = 0; i < extra; ++i) {
    // Extras go into one category only, at indexes from first_extra on. The callers start at 100
    // and 200, so the extras of the two sides do not meet, and a report holds exactly 10 + extra
    // findings.
    r.dictionary_item_added.insert_or_assign(P({I(first_extra + i)}), S(marker));
  }
  return r;
}

// merge moves the report with fewer findings into the larger one, and the entries moved last
// replace those already at the same path. That is why the winner depends on the counts and not
// just on which side is the receiver.
TEST(ReportMerge, SmallerReportWinsSharedPathsAndTiesGoToTheArgument) {
  struct Case {
    int self_extra;
    int other_extra;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {0, 2, "self"},   // self smaller: swapped, self's entries are moved in last
      {2, 0, "other"},  // other smaller: moved as it is
      {1, 1, "other"},  // equal counts: the argument is moved
      {0, 0, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.self_extra) + " vs " + std::to_string(c.other_extra));
    Report self = marked_report("self", c.self_extra, 100);
    Report other = marked_report("other", c.other_extra, 200);
    self.merge(std::move(other));

    // The ten shared paths count once after the merge: 12 + 10 findings give 12, not 22, when one
    // side has two extras.
    EXPECT_EQ(self.finding_count(), 10u + c.self_extra + c.other_extra);
    const Path shared = P({I(0)});
    EXPECT_EQ(self.type_changes.at(shared).old_type, c.winner);
    EXPECT_EQ(repr(self.values_changed.at(shared).old_value), "'" + c.winner + "'");
    const std::string marker = "'" + c.winner + "'";
    // Going through the pair pointers needs no null check, since marked_report fills both pairs in
    // both reports.
    for (const ValueMap* m :
         {&self.dictionary_item_added, &self.dictionary_item_removed, &self.iterable_item_added,
          &self.iterable_item_removed, &self.set_items->added, &self.set_items->removed,
          &self.attribute_items->added, &self.attribute_items->removed}) {
      EXPECT_EQ(repr(m->at(shared)), marker);
    }
    // The extras of both sides survive with their own markers.
    for (int i = 0; i < c.self_extra; ++i) {
      EXPECT_EQ(repr(self.dictionary_item_added.at(P({I(100 + i)}))), "'self'");
    }
    for (int i = 0; i < c.other_extra; ++i) {
      EXPECT_EQ(repr(self.dictionary_item_added.at(P({I(200 + i)}))), "'other'");
    }
  }
}

TEST(ReportMerge, SetPairsAreCreatedOnlyWhenTheMovedReportHasThem) {
  // Receiver larger and without pairs: the moved report's pairs arrive.
  Report self;
  self.dictionary_item_added.insert_or_assign(P({K("a")}), N(1));
  self.dictionary_item_added.insert_or_assign(P({K("b")}), N(2));
  Report other;
  other.set_items_mut().added.insert_or_assign(P({PathSegment::set_member("1")}), N(1));
  // The receiver has two findings against one, so nothing is swapped and the missing pair must be
  // created on the receiver's side.
  self.merge(std::move(other));
  ASSERT_NE(self.set_items, nullptr);
  EXPECT_EQ(listing(self.set_items->added), (Listing{{"root[1]", "1"}}));
  // Neither report had attribute findings, so that pointer stays null although the set pair was
  // created.
  EXPECT_EQ(self.attribute_items, nullptr);
  EXPECT_EQ(self.finding_count(), 3u);

  // Merging empty reports never allocates a pair.
  Report empty;
  empty.merge(Report());
  EXPECT_EQ(empty.set_items, nullptr);
  EXPECT_EQ(empty.attribute_items, nullptr);
  EXPECT_EQ(empty.finding_count(), 0u);

  // Both sides have the pair: entries of both are kept.
  Report left;
  left.attribute_items_mut().removed.insert_or_assign(P({A("x")}), N(1));
  Report right;
  right.attribute_items_mut().removed.insert_or_assign(P({A("y")}), N(2));
  left.merge(std::move(right));
  EXPECT_EQ(listing(left.attribute_items->removed), (Listing{{"root.x", "1"}, {"root.y", "2"}}));
}

TEST(ReportMerge, MergeMapKeepsPathOrderAndSourceWins) {
  // The source has entries before, at, between and after the destination's paths, and one of
  // another segment kind, so inserting in front, replacing and appending all occur.
  ValueMap dest;
  dest.insert_or_assign(P({I(2)}), S("d2"));
  dest.insert_or_assign(P({I(10)}), S("d10"));
  ValueMap src;
  src.insert_or_assign(P({I(1)}), S("s1"));
  src.insert_or_assign(P({I(2)}), S("s2"));
  src.insert_or_assign(P({I(11)}), S("s11"));
  src.insert_or_assign(P({K("z")}), S("sz"));
  merge_map(dest, std::move(src));
  // The source must end up empty, also for the entry that replaced an existing one.
  EXPECT_TRUE(src.empty());
  // Path order and not text order: the dict key comes before the indexes, and 2 comes before 10
  // because indexes compare as numbers. At index 2 the source's 's2' has replaced 'd2'.
  const Listing merged = {{"root['z']", "'sz'"},
                          {"root[1]", "'s1'"},
                          {"root[2]", "'s2'"},
                          {"root[10]", "'d10'"},
                          {"root[11]", "'s11'"}};
  EXPECT_EQ(listing(dest), merged);

  // An empty destination takes everything; an empty source changes nothing.
  ValueMap empty;
  // dest holds the merged result of the step above, so the move must hand all five entries over
  // and leave dest empty.
  merge_map(empty, std::move(dest));
  EXPECT_TRUE(dest.empty());
  EXPECT_EQ(listing(empty), merged);
  merge_map(empty, ValueMap());
  EXPECT_EQ(listing(empty), merged);
}

TEST(ReportCount, CountsEveryCategoryAndAbsentPairsAsEmpty) {
  Report r;
  // A new report has neither pair, so counting has to treat a null pair as zero findings.
  EXPECT_EQ(r.finding_count(), 0u);
  EXPECT_TRUE(r.empty());
  r.set_items_mut().added.insert_or_assign(P({I(1)}), N(1));
  r.set_items_mut().added.insert_or_assign(P({I(2)}), N(2));
  r.attribute_items_mut().removed.insert_or_assign(P({A("x")}), N(3));
  EXPECT_EQ(r.finding_count(), 3u);
  r.insert_values_changed(P({I(1)}), ValuesChangedEntry{N(1), N(2), {}, {}});
  // The second insert at the same path replaces the first: the count rises from 3 to 4 and not to
  // 5, and the old value read back is 5.
  r.insert_values_changed(P({I(1)}), ValuesChangedEntry{N(5), N(6), {}, {}});
  EXPECT_EQ(r.finding_count(), 4u);
  EXPECT_EQ(repr(r.values_changed.at(P({I(1)})).old_value), "5");
}

// ---------------------------------------------------------------------------------------------
// Removed and added items at the same rendered place

TEST(ReportMutualAddRemoves, JoinsItemsThatRenderAlike) {
  // Holds rendered text and not a Path, since items are matched by how their paths read.
  struct Changed {
    std::string path;
    std::string old_value;
    std::string new_value;
  };
  // The two _after listings hold what must stay in the removed and added maps once the matching
  // items have moved to values_changed.
  struct Case {
    std::string name;
    std::vector<std::pair<Path, int>> removed;
    std::vector<std::pair<Path, int>> added;
    std::vector<Changed> changed;
    Listing removed_after;
    Listing added_after;
  };
  // Matching is by rendered text, one removed item to one added item. Among removed paths that
  // read alike the last in path order is used, among added ones the first. In the final case the
  // removed values are 1 then 4 and the added ones 2 then 3, so 4 and 2 become a change while 1
  // and 3 stay where they were.
  const std::vector<Case> cases = {
      {"same place", {{P({I(1)}), 2}}, {{P({I(1)}), 3}}, {{"root[1]", "2", "3"}}, {}, {}},
      {"different places",
       {{P({I(1)}), 2}},
       {{P({I(2)}), 3}},
       {},
       {{"root[1]", "2"}},
       {{"root[2]", "3"}}},
      {"different segment kinds rendering alike",
       {{P({K("a"), I(0)}), 1}},
       {{P({R("'a'"), I(0)}), 2}},
       {{"root['a'][0]", "1", "2"}},
       {},
       {}},
      // Of two removed paths that render alike only the later in path order (Index after
      // KeyRepr) is matched.
      {"two removed render alike",
       {{P({R("0")}), 10}, {P({I(0)}), 20}},
       {{P({I(0)}), 30}},
       {{"root[0]", "20", "30"}},
       {{"root[0]", "10"}},
       {}},
      {"no added items", {{P({I(1)}), 2}}, {}, {}, {{"root[1]", "2"}}, {}},
      {"no removed items", {}, {{P({I(1)}), 2}}, {}, {}, {{"root[1]", "2"}}},
      // A dict holding both the key 'a' and the tuple key ('a',): two added paths render alike.
      // The removed item joins the first in path order; the other stays an added item.
      {"two added render alike",
       {{P({K("a"), I(0)}), 1}},
       {{P({K("a"), I(0)}), 2}, {P({R("'a'"), I(0)}), 3}},
       {{"root['a'][0]", "1", "2"}},
       {},
       {{"root['a'][0]", "3"}}},
      {"two added and two removed render alike",
       {{P({K("a"), I(0)}), 1}, {P({R("'a'"), I(0)}), 4}},
       {{P({K("a"), I(0)}), 2}, {P({R("'a'"), I(0)}), 3}},
       {{"root['a'][0]", "4", "2"}},
       {{"root['a'][0]", "1"}},
       {{"root['a'][0]", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    for (const auto& [p, n] : c.removed) r.iterable_item_removed.insert_or_assign(p, N(n));
    for (const auto& [p, n] : c.added) r.iterable_item_added.insert_or_assign(p, N(n));
    // Works in place: a joined pair leaves both item maps and becomes a single entry in
    // values_changed.
    r.merge_mutual_add_removes();

    std::vector<std::tuple<std::string, std::string, std::string>> changed;
    for (const auto& [p, e] : r.values_changed) {
      // A joined entry carries no new_path, even when the added path has another segment kind,
      // because both render to the same text. No diff is attached either.
      EXPECT_FALSE(e.new_path.has_value());
      EXPECT_FALSE(e.diff.has_value());
      changed.emplace_back(text(p), repr(e.old_value), repr(e.new_value));
    }
    std::vector<std::tuple<std::string, std::string, std::string>> expected;
    for (const Changed& e : c.changed) expected.emplace_back(e.path, e.old_value, e.new_value);
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(listing(r.iterable_item_removed), c.removed_after);
    EXPECT_EQ(listing(r.iterable_item_added), c.added_after);
  }
}

TEST(ReportMutualAddRemoves, JoinedEntryIsKeyedByTheRemovedPath) {
  // Removed at [Index 0], added at [KeyRepr 0]: the change sits at the removed item's path.
  Report r;
  r.iterable_item_removed.insert_or_assign(P({I(0)}), N(1));
  r.iterable_item_added.insert_or_assign(P({R("0")}), N(2));
  r.merge_mutual_add_removes();
  ASSERT_EQ(r.values_changed.size(), 1u);
  // Comparing the Path itself is needed here: both candidates print as root[0], so the rendered
  // text could not tell which one was used as the key.
  EXPECT_EQ(r.values_changed.begin()->first, P({I(0)}));
}

// ---------------------------------------------------------------------------------------------
// Output form

TEST(ReportToValue, CategoriesAndEntries) {
  // fill is run twice, once for each form of to_value, so it has to build the same content each
  // time.
  struct Case {
    std::string name;
    std::function<void(Report&)> fill;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", [](Report&) {}, "{}"},
      {"one set finding",
       [](Report& r) { r.set_items_mut().added.insert_or_assign(P({I(1)}), N(5)); },
       "{'set_item_added': ['root[1]']}"},
      {"set findings rendering alike collapse, byte order",
       [](Report& r) {
         // Three paths give two texts, since index 10 and key repr "10" both read root[10]. Set
         // findings are output as a list of path texts, in byte order: "root[10]" comes first
         // because '1' is less than '2'.
         auto& removed = r.set_items_mut().removed;
         removed.insert_or_assign(P({I(2)}), N(1));
         removed.insert_or_assign(P({I(10)}), N(2));
         removed.insert_or_assign(P({R("10")}), N(3));
       },
       "{'set_item_removed': ['root[10]', 'root[2]']}"},
      {"type change without new_path",
       [](Report& r) { r.insert_type_change({}, TypeChangeEntry{"int", "str", N(1), S("x"), {}}); },
       "{'type_changes': {'root': {'new_type': 'str', 'new_value': 'x', 'old_type': 'int', "
       "'old_value': 1}}}"},
      {"type change with new_path",
       [](Report& r) {
         // new_path is output as rendered text, and its key appears just when the entry has one;
         // the case above shows the form without it.
         r.insert_type_change(P({I(1)}), TypeChangeEntry{"int", "str", N(1), S("x"), P({I(3)})});
       },
       "{'type_changes': {'root[1]': {'new_path': 'root[3]', 'new_type': 'str', 'new_value': 'x', "
       "'old_type': 'int', 'old_value': 1}}}"},
      {"values changed with diff and new_path",
       [](Report& r) {
         // Here both optional fields are set. In byte order, diff comes first and new_path falls
         // before new_value.
         r.insert_values_changed(
             P({I(0)}), ValuesChangedEntry{S("a\nb"), S("a\nc"), P({I(1)}), "@@ -1 +1 @@"});
       },
       "{'values_changed': {'root[0]': {'diff': '@@ -1 +1 @@', 'new_path': 'root[1]', "
       "'new_value': 'a\\nc', 'old_value': 'a\\nb'}}}"},
      {"keys in byte order, not path order",
       [](Report& r) {
         // Path order has 2 before 10, but output keys are sorted by their bytes, so the entries
         // have to be reordered on the way out.
         r.iterable_item_added.insert_or_assign(P({I(2)}), N(2));
         r.iterable_item_added.insert_or_assign(P({I(10)}), N(10));
       },
       "{'iterable_item_added': {'root[10]': 10, 'root[2]': 2}}"},
      // Index sorts after KeyRepr, so its value is the one kept under the shared text.
      {"two paths rendering alike keep the later in path order",
       [](Report& r) {
         // The insertion order is the reverse of the path order, which shows that the kept value
         // depends on the path order and not on which insert came last.
         r.dictionary_item_removed.insert_or_assign(P({I(0)}), S("index"));
         r.dictionary_item_removed.insert_or_assign(P({R("0")}), S("repr"));
       },
       "{'dictionary_item_removed': {'root[0]': 'index'}}"},
      {"all ten categories in byte order",
       [](Report& r) {
         // One path is used in all categories, so only the category names decide the order. The
         // values 7 and 8 of the set findings do not show up, since set categories output paths
         // alone.
         const Path p = P({A("x")});
         r.insert_type_change(p, TypeChangeEntry{"int", "str", N(1), S("x"), {}});
         r.insert_values_changed(p, ValuesChangedEntry{N(1), N(2), {}, {}});
         r.dictionary_item_added.insert_or_assign(p, N(3));
         r.dictionary_item_removed.insert_or_assign(p, N(4));
         r.iterable_item_added.insert_or_assign(p, N(5));
         r.iterable_item_removed.insert_or_assign(p, N(6));
         r.set_items_mut().added.insert_or_assign(p, N(7));
         r.set_items_mut().removed.insert_or_assign(p, N(8));
         r.attribute_items_mut().added.insert_or_assign(p, N(9));
         r.attribute_items_mut().removed.insert_or_assign(p, N(10));
       },
       "{'attribute_added': {'root.x': 9}, 'attribute_removed': {'root.x': 10}, "
       "'dictionary_item_added': {'root.x': 3}, 'dictionary_item_removed': {'root.x': 4}, "
       "'iterable_item_added': {'root.x': 5}, 'iterable_item_removed': {'root.x': 6}, "
       "'set_item_added': ['root.x'], 'set_item_removed': ['root.x'], "
       "'type_changes': {'root.x': {'new_type': 'str', 'new_value': 'x', 'old_type': 'int', "
       "'old_value': 1}}, 'values_changed': {'root.x': {'new_value': 2, 'old_value': 1}}}"},
      {"empty set pair is not shown",
       [](Report& r) {
         // Asking for the mutable pairs creates them, so both pointers are set but the maps are
         // empty. An empty map must not produce a category key.
         r.set_items_mut();
         r.attribute_items_mut();
       },
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    c.fill(r);
    // Called on a named report, this form leaves the findings in place; the form further down is
    // called on an rvalue and may take the values out.
    const Value out = r.to_value();
    ASSERT_TRUE(out.is_object());
    // The output must be a plain dict, without a class record, or its keys would count as
    // attributes.
    EXPECT_EQ(out.as_object().object_class(), nullptr);
    EXPECT_EQ(repr(out), c.expected);
    // A report dropped after hands its values over instead; the output is the same.
    Report moved;
    c.fill(moved);
    EXPECT_EQ(repr(std::move(moved).to_value()), c.expected);
  }
}

TEST(ReportToValue, SurrogateKeyGivesWtf8PathKey) {
  Report r;
  // The key is U+D800 by itself, which UTF-8 cannot hold. Two other categories share the ordinary
  // path root[1], so both kinds of output key come up in one value.
  r.dictionary_item_removed.insert_or_assign(P({K("\xED\xA0\x80")}), N(1));
  r.dictionary_item_added.insert_or_assign(P({I(1)}), N(1));
  r.iterable_item_added.insert_or_assign(P({I(1)}), N(2));
  const Value out = r.to_value();

  const value::Object& categories = out.as_object();
  ASSERT_EQ(categories.size(), 3u);
  const value::Object& removed = categories.get("dictionary_item_removed")->as_object();
  ASSERT_EQ(removed.size(), 1u);
  // A text with a lone surrogate gets its own key kind with the bytes kept as they are, while the
  // UTF-8 text root[1] becomes an interned key.
  EXPECT_EQ(removed.entries()[0].key.kind(), value::KeyKind::Wtf8);
  EXPECT_EQ(removed.entries()[0].key.string_bytes(), "root['\xED\xA0\x80']");

  const value::ObjectKey& a = categories.get("dictionary_item_added")->as_object().entries()[0].key;
  const value::ObjectKey& b = categories.get("iterable_item_added")->as_object().entries()[0].key;
  ASSERT_EQ(a.kind(), value::KeyKind::Interned);
  EXPECT_EQ(a.string_bytes(), "root[1]");
  EXPECT_EQ(b.string_bytes(), "root[1]");
}

TEST(ReportToValue, CategoryKeysInByteOrderWherePositionsGainDigits) {
  Report r;
  // 150 positions bring in indexes of one, two and three digits. Byte order mixes them:
  // "root[100]" to "root[109]" come before "root[10]", because a digit is less than ']'.
  for (std::uint64_t k = 0; k < 150; ++k) {
    r.iterable_item_added.insert_or_assign(P({I(k)}), N(static_cast<std::int64_t>(k)));
  }
  const Value out = std::move(r).to_value();
  const auto entries = out.as_object().get("iterable_item_added")->as_object().entries();
  std::vector<std::pair<std::string, std::string>> expected;
  for (int k = 0; k < 150; ++k) {
    expected.emplace_back("root[" + std::to_string(k) + "]", std::to_string(k));
  }
  std::sort(expected.begin(), expected.end());  // "root[10]" before "root[1]"
  // Must hold before the loop, which indexes both sequences with the same counter.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ(entries[k].key.string_bytes(), expected[k].first);
    EXPECT_EQ(repr(entries[k].value), expected[k].second);
  }
}

TEST(ReportToValue, OutputIsIndependentOfTheReport) {
  // Declared outside the block so that it outlives the report. The nested list has to stay
  // readable after the report is gone.
  Value out;
  {
    Report r;
    std::vector<Value> items;
    items.push_back(S("deep"));
    r.iterable_item_removed.insert_or_assign(P({I(0)}), Value::list(std::move(items)));
    out = r.to_value();
  }
  EXPECT_EQ(repr(out), "{'iterable_item_removed': {'root[0]': ['deep']}}");
}

// A report of thousands of findings in every kind of category, its list items both removed and
// added at the same positions, so that joining them has work to do.
Report large_report(std::uint64_t n) {
  Report r;
  for (std::uint64_t k = 0; k < n; ++k) {
    // Each k adds five findings, 5n in all. The removed value is k and the added one k + 1 at the
    // same path, so the join turns each such pair into one change and leaves 4n.
    r.iterable_item_removed.insert_or_assign(P({K("a"), I(k)}), Value::from_u64(k));
    r.iterable_item_added.insert_or_assign(P({K("a"), I(k)}), Value::from_u64(k + 1));
    r.dictionary_item_added.insert_or_assign(P({K("d"), K("k" + std::to_string(k))}), S("x"));
    r.set_items_mut().removed.insert_or_assign(
        P({K("s"), PathSegment::set_member(std::to_string(k))}), Value::from_u64(k));
    r.insert_type_change(P({K("t"), I(k)}),
                         TypeChangeEntry{"int", "str", Value::from_u64(k), S("v"), std::nullopt});
  }
  return r;
}

// A poll that says stop at its `stop_at`-th look (never when 0) and counts its looks.
struct CountingPoll {
  // looks is raised before the comparison, so the first look is number 1 and a stop_at of 0 is
  // never met. The answer is true at that single look and false again later, so the caller has to
  // remember the stop.
  int stop_at = 0;
  int looks = 0;
  // Static with an untyped pointer, so that it can be passed as a plain function together with the
  // address of its state.
  static bool poll(void* self) noexcept {
    auto* p = static_cast<CountingPoll*>(self);
    return ++p->looks == p->stop_at;
  }
};

TEST(ReportStop, LooksSpreadOverTheJoinAndTheOutputCanStopThem) {
  const std::uint64_t n = 3000;
  // The reference result comes from a run without a cancellation check; a run with a check that is
  // never stopped must give the same text.
  Report joined = large_report(n);
  joined.merge_mutual_add_removes();
  const std::string expected = repr(joined.to_value());
  {
    // The first pass stops nowhere and just counts the looks. That total then gives the range of
    // stopping points to try.
    CountingPoll never;
    telva_base::Cancellation unstopped(&CountingPoll::poll, &never);
    telva_base::CancellationCheck check(&unstopped);
    Report r = large_report(n);
    // The join and the output share one check, so the looks of both steps are counted in one
    // sequence.
    r.merge_mutual_add_removes(&check);
    std::optional<Value> out = r.to_value(check);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(repr(*out), expected);
    ASSERT_GT(never.looks, 2);
    // At most 16 looks spread evenly over the work, the first and the last among them.
    const int wanted = std::min(never.looks, 16);
    for (int k = 0; k < wanted; ++k) {
      // With 31 looks, wanted is 16 and the stops are 1, 3, 5 and so on up to 1 + 30 * 15 / 15 =
      // 31. The max keeps the divisor from being zero if wanted were 1.
      const int stop_at = 1 + (never.looks - 1) * k / std::max(wanted - 1, 1);
      SCOPED_TRACE(testing::Message() << "stopped at look " << stop_at);
      CountingPoll counting{stop_at};
      telva_base::Cancellation polled(&CountingPoll::poll, &counting);
      telva_base::CancellationCheck stopping(&polled);
      // Rebuilt for each stopping point, because the join changes the report.
      Report s = large_report(n);
      s.merge_mutual_add_removes(&stopping);
      // Holds as well when the stop came during the join: the shared check stays stopped, so
      // to_value returns nothing and no half-joined output gets out.
      EXPECT_FALSE(s.to_value(stopping).has_value());
      EXPECT_TRUE(stopping.stopped());
      // The count ends exactly at the stopping look, so neither step polls again once it has been
      // told to stop.
      EXPECT_EQ(counting.looks, stop_at);
    }
  }
}

Report added_items(std::string_view list, std::uint64_t n) {
  Report r;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The list name is the first segment of each path, so reports made with different names have
    // no path in common and their counts simply add up.
    r.iterable_item_added.insert_or_assign(P({K(list), I(k)}), Value::from_u64(k));
  }
  return r;
}

TEST(ReportStop, TheOutputThatMovesTheValuesStopsToo) {
  const std::uint64_t n = 3000;
  const std::string expected = repr(large_report(n).to_value());
  telva_base::Cancellation live;
  telva_base::CancellationCheck unstopped(&live);
  // The report is a temporary, so this is the form that hands its values over. The live
  // cancellation is never cancelled and must not change the output.
  std::optional<Value> out = large_report(n).to_value(unstopped);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(repr(*out), expected);

  telva_base::Cancellation cancelled;
  // Cancelled before the work starts, so the first look already stops it.
  cancelled.cancel();
  telva_base::CancellationCheck stopping(&cancelled);
  EXPECT_FALSE(large_report(n).to_value(stopping).has_value());
  EXPECT_TRUE(stopping.stopped());
}

TEST(ReportStop, AStoppedMergeLosesNoFinding) {
  telva_base::Cancellation cancelled;
  cancelled.cancel();
  telva_base::CancellationCheck stopping(&cancelled);
  Report into = added_items("a", 5000);
  // Both sides have 5000 findings, and on a tie the argument is the one whose entries are moved,
  // so no swap takes place.
  Report moved = added_items("b", 5000);
  into.merge(std::move(moved), &stopping);
  EXPECT_TRUE(stopping.stopped());
  // Stopped at its first look: what was not moved yet is still in the other report.
  EXPECT_LT(into.finding_count(), 10000u);
  // merge takes its argument by reference and moves entry by entry, so the moved-from report keeps
  // what was not reached. A stop may split the findings between the two reports but may neither
  // lose one nor hold it twice.
  EXPECT_EQ(into.finding_count() + moved.finding_count(),
            10000u);  // NOLINT(bugprone-use-after-move)

  // The same merge with a check that never stops must finish: 5000 + 5000 findings, all in the
  // receiver.
  telva_base::Cancellation live;
  telva_base::CancellationCheck unstopped(&live);
  Report all = added_items("a", 5000);
  all.merge(added_items("b", 5000), &unstopped);
  EXPECT_FALSE(unstopped.stopped());
  EXPECT_EQ(all.finding_count(), 10000u);
}

}  // namespace
}  // namespace telva_core::report
