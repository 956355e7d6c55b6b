/*
 * Pins how two dicts or objects are compared: when the diff descends into the members, when it
 * reports the pair whole, which keys count as the same, and how each path is spelled. Table tests
 * hand their rows to expect_cases, which runs a complete diff and compares the rendered lines in
 * order, so a row fixes the order of findings as well as their text. The key matching and the
 * overlap threshold are also called directly, on the entries of two values, so that a wrong match
 * can be told from a wrong report. Failed objects get one further test that inspects the result
 * structure instead of its text.
 */
#include "telva_core/diff/object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "telva_core/ignore_order/distance_keys.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using varnel_test::diff_lines;
using Lines = std::vector<std::string>;
namespace distance = telva_core::ignore_order::distance;

// One row of a table test: an empty expected list states that the pair must give no finding at
// all.
struct Case {
  const char* name;
  Value t1;
  Value t2;
  Lines expected;
};

// Uses EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the trace puts
// the row's name into the failure message.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2), c.expected);
  }
}

TEST(DiffObject, KeyOverlapRule) {
  std::vector<Case> cases;
  // None of the four distinct keys is shared, so the overlap is 0 and the dicts are reported as
  // one changed value instead of four added and removed items.
  cases.push_back({"no shared key",
                   dict(entry("a", i(1)), entry("b", i(2))),
                   dict(entry("c", i(3)), entry("d", i(4))),
                   {"values_changed root {'a': 1, 'b': 2} -> {'c': 3, 'd': 4}"}});
  // The union is a, b, c, d, e and only a is shared: 1/5 = 0.2 is too little overlap, and the
  // equal a appears inside both whole values.
  cases.push_back({"one of five keys shared",
                   dict(entry("a", i(1)), entry("b", i(2)), entry("c", i(3))),
                   dict(entry("a", i(1)), entry("d", i(4)), entry("e", i(5))),
                   {"values_changed root {'a': 1, 'b': 2, 'c': 3} -> {'a': 1, 'd': 4, 'e': 5}"}});
  // With a shared out of a, b, c the ratio is 1/3, just enough to descend, so b and c are reported
  // singly and the equal a gives no line.
  cases.push_back({"one of three keys shared is enough",
                   dict(entry("a", i(1)), entry("b", i(2))),
                   dict(entry("a", i(1)), entry("c", i(3))),
                   {"dictionary_item_added root['c'] 3", "dictionary_item_removed root['b'] 2"}});
  cases.push_back({"single keys on each side",
                   dict(entry("a", i(1))),
                   dict(entry("b", i(2))),
                   {"values_changed root {'a': 1} -> {'b': 2}"}});
  // The ratio here would be 0 of 1, yet the removed key is reported by itself: the overlap rule
  // needs at least two distinct keys before it applies.
  cases.push_back({"fewer than two distinct keys",
                   dict(entry("a", i(1))),
                   dict(),
                   {"dictionary_item_removed root['a'] 1"}});
  // 1 and 1.0 must count as one key for this result. The union is then 1, 2, 3 with one shared,
  // which is enough to descend; counted apart, nothing would be shared and the dicts would be
  // reported whole.
  cases.push_back({"non-string keys count by Python equality",
                   dict(entry(i(1), s("x")), entry(i(2), s("y"))),
                   dict(entry(f(1.0), s("x")), entry(i(3), s("z"))),
                   {"dictionary_item_added root[3] 'z'", "dictionary_item_removed root[2] 'y'"}});
  // Both sides have class c1, so too little overlap gives a changed value and not a type change.
  // The addresses differ because two objects at one address would be taken as the same object and
  // skipped.
  cases.push_back({"whole objects keep their class",
                   custom("P", "c1", 0x1, entry("a", i(1)), entry("b", i(2))),
                   custom("P", "c1", 0x2, entry("c", i(1)), entry("d", i(2))),
                   {"values_changed root {'a': 1, 'b': 2} -> {'c': 1, 'd': 2}"}});
  expect_cases(cases);
}

TEST(DiffObject, NonStringKeysMatchByPythonEquality) {
  std::vector<Case> cases;
  cases.push_back({"int key against float key, path takes t2's key",
                   dict(entry(i(1), s("x"))),
                   dict(entry(f(1.0), s("y"))),
                   {"values_changed root[1.0] 'x' -> 'y'"}});
  // A key that differs only in type is no finding: the values under True and 1 are equal, so
  // nothing is reported.
  cases.push_back({"True against 1", dict(entry(b(true), s("x"))), dict(entry(i(1), s("x"))), {}});
  cases.push_back({"tuple keys by their elements",
                   dict(entry(tuple(i(1), i(2)), s("x"))),
                   dict(entry(tuple(f(1.0), i(2)), s("x"))),
                   {}});
  // The path gives a tuple key the same spelling as two nested keys, [1]['k']. The member "s" is
  // equal on both sides and stays silent.
  cases.push_back({"a tuple key renders one bracket per element",
                   dict(entry(tuple(i(1), s("k")), i(1)), entry("s", i(0))),
                   dict(entry(tuple(i(1), s("k")), i(2)), entry("s", i(0))),
                   {"values_changed root[1]['k'] 1 -> 2"}});
  // The integer key 7 is what turns the path from root.a into root['a']: an object with string
  // keys only is reported by attribute.
  cases.push_back({"string keys of a custom object become dict keys here",
                   custom("P", "c1", 0x1, entry("a", i(1)), entry(i(7), i(0))),
                   custom("P", "c1", 0x2, entry("a", i(2)), entry(i(7), i(0))),
                   {"values_changed root['a'] 1 -> 2"}});
  // The shared "k" lifts the overlap to 1 of 3, so the two datetime keys are reported separately.
  // As dict values, the same naive and aware datetimes would compare equal.
  cases.push_back({"aware and naive datetime keys never match",
                   dict(entry(datetime(2020, 1, 1), i(1)), entry("k", i(0))),
                   dict(entry(datetime(2020, 1, 1, 0, 0, 0, 0, 0), i(1)), entry("k", i(0))),
                   {"dictionary_item_added root[datetime.datetime(2020, 1, 1, 0, 0, "
                    "tzinfo=datetime.timezone.utc)] 1",
                    "dictionary_item_removed root[datetime.datetime(2020, 1, 1, 0, 0)] 1"}});
  expect_cases(cases);
}

TEST(DiffObject, MatchDictKeysLetsTheLastEqualKeyOfT2Match) {
  // True and 1 are different keys of one dict but share one Python identity.
  Value t1 = dict(entry(f(1.0), s("a")), entry(f(NAN), s("n")));
  // Both True and 1 have the identity of t1's 1.0. The later entry, 1 with 'c', takes the match,
  // and the earlier one, True with 'b', is left over on t2's side.
  Value t2 =
      dict(entry(b(true), s("b")), entry(i(1), s("c")), entry(tuple(tuple(i(1)), i(2)), s("l")));
  const distance::DictKeyMatch m =
      distance::match_dict_keys(t1.as_object().entries(), t2.as_object().entries());
  ASSERT_EQ(m.matched.size(), 1u);
  // The matched key is t2's own: t1's would print as 1.0.
  EXPECT_EQ(telva_core::path::python_repr(m.matched[0].key->as_value()), "1");
  EXPECT_EQ(telva_core::path::python_repr(*m.matched[0].b), "'c'");
  // A NaN key matches nothing; a key without identity (a nested tuple) stays unmatched.
  ASSERT_EQ(m.only_a.size(), 1u);
  // The leftovers keep the order of t2's entries, 'b' before 'l', which the indexed checks below
  // rely on.
  ASSERT_EQ(m.only_b.size(), 2u);
  EXPECT_EQ(telva_core::path::python_repr(*m.only_b[0].value), "'b'");
  EXPECT_EQ(telva_core::path::python_repr(*m.only_b[1].value), "'l'");
  // Only the nesting denies this key an identity; flat tuples such as (1, 2) do match by their
  // elements.
  EXPECT_FALSE(distance::dict_key_identity(t2.as_object().entries()[2].key).has_value());
}

// Calls the overlap rule by itself; below is true where the pair should be reported whole rather
// than descended into.
TEST(DiffObject, ThresholdBoundaries) {
  struct T {
    Value a;
    Value b;
    bool below;
  };
  std::vector<T> cases;
  // Two empty dicts have no keys to form a ratio from, and the answer must still be false.
  cases.push_back({dict(), dict(), false});
  // One distinct key is too few for the rule, even though none is shared; the next row has two
  // distinct keys and falls below.
  cases.push_back({dict(entry("a", i(1))), dict(), false});
  cases.push_back({dict(entry("a", i(1))), dict(entry("b", i(1))), true});
  // 1 of 3 is 0.333..., not below 0.33; 1 of 4 is.
  cases.push_back(
      {dict(entry("a", i(1)), entry("b", i(1))), dict(entry("a", i(1)), entry("c", i(1))), false});
  cases.push_back({dict(entry("a", i(1)), entry("b", i(1)), entry("x", i(1))),
                   dict(entry("a", i(1)), entry("c", i(1))), true});
  for (const T& c : cases) {
    EXPECT_EQ(distance::is_below_threshold_to_diff_deeper(c.a.as_object().entries(),
                                                          c.b.as_object().entries()),
              c.below)
        << telva_core::path::python_repr(c.a) << " vs " << telva_core::path::python_repr(c.b);
  }
}

TEST(DiffObject, AttributesAndDictKeys) {
  std::vector<Case> cases;
  // Shared x and y out of w, x, y, z give 2/4, enough to descend. The findings come as changed,
  // added, removed, and attribute paths use a dot.
  cases.push_back(
      {"attribute changed, added and removed",
       custom("Point", "c1", 0x1, entry("x", i(1)), entry("y", i(2)), entry("z", i(0))),
       custom("Point", "c1", 0x2, entry("x", i(1)), entry("y", i(3)), entry("w", i(0))),
       {"values_changed root.y 2 -> 3", "attribute_added root.w 0", "attribute_removed root.z 0"}});
  cases.push_back({"two instances of one dict subclass use dict keys",
                   dict_subclass("Bag", "c2", entry("a", i(1))),
                   dict_subclass("Bag", "c2", entry("a", i(2))),
                   {"values_changed root['a'] 1 -> 2"}});
  // The attributes are equal, but the classes c1 and c2 are not, so the pair is a type change and
  // x is not compared.
  cases.push_back({"custom objects of different classes",
                   custom("A", "c1", 0x1, entry("x", i(1))),
                   custom("B", "c2", 0x2, entry("x", i(1))),
                   {"type_changes root A -> B {'x': 1} -> {'x': 1}"}});
  // Class and address are the same on both sides, so the differing x, 1 against 2, must not
  // surface.
  cases.push_back({"the same object on both sides is not looked into",
                   custom("A", "c1", 0x1, entry("x", i(1))),
                   custom("A", "c1", 0x1, entry("x", i(2))),
                   {}});
  // The path switches to double quotes around a key that contains an apostrophe, as Python's repr
  // does.
  cases.push_back({"quoting of keys with an apostrophe",
                   dict(entry("it's", i(1))),
                   dict(entry("it's", i(2))),
                   {"values_changed root[\"it's\"] 1 -> 2"}});
  expect_cases(cases);
}

TEST(DiffObject, TokensAndFailedObjects) {
  std::vector<Case> cases;
  // The cycle token under me meets a real object of the same class name, and that pair yields
  // nothing; only the change in v is left.
  cases.push_back(
      {"a cycle on the old side is not followed into an object",
       custom("Node", "c1", 0x1, entry("me", cycle("Node", "1")), entry("v", i(1))),
       custom("Node", "c1", 0x2, entry("me", custom("Node", "c1", 0x3)), entry("v", i(2))),
       {"values_changed root.v 1 -> 2"}});
  // Against anything but an object the cycle token does count: it is reported under its class name
  // Node and prints as {}.
  cases.push_back({"a cycle on the old side against a scalar is a type change",
                   custom("Node", "c1", 0x1, entry("me", cycle("Node", "1")), entry("v", i(1))),
                   custom("Node", "c1", 0x2, entry("me", i(5)), entry("v", i(2))),
                   {"type_changes root.me Node -> int {} -> 5", "values_changed root.v 1 -> 2"}});
  cases.push_back({"a cycle on the old side against a dict is a type change",
                   custom("Node", "c1", 0x1, entry("me", cycle("Node", "1"))),
                   custom("Node", "c1", 0x2, entry("me", dict(entry("k", i(1))))),
                   {"type_changes root.me Node -> dict {} -> {'k': 1}"}});
  cases.push_back({"a cycle on the new side is a type change",
                   custom("Node", "c1", 0x1, entry("me", i(5))),
                   custom("Node", "c1", 0x2, entry("me", cycle("Node", "2"))),
                   {"type_changes root.me int -> Node 5 -> {}"}});
  // Equal class name and identity make two opaque tokens equal, so o adds no line beside the
  // change in v.
  cases.push_back({"opaque tokens of one identity",
                   dict(entry("o", opaque("Lock", "7f1")), entry("v", i(1))),
                   dict(entry("o", opaque("Lock", "7f1")), entry("v", i(2))),
                   {"values_changed root['v'] 1 -> 2"}});
  // Both sides show the type name Lock, yet the result is still a type change, because the
  // identities 7f1 and 7f2 differ.
  cases.push_back({"opaque tokens of different identities without an answer",
                   opaque("Lock", "7f1"),
                   opaque("Lock", "7f2"),
                   {"type_changes root Lock -> Lock {} -> {}"}});
  // The fd entry does not appear in the report: each side prints as {}, and the shared class c5
  // makes this a value change.
  cases.push_back({"failed objects of one class at different addresses",
                   failed("Sock", "c5", 0x1000, entry("fd", i(3))),
                   failed("Sock", "c5", 0x2000, entry("fd", i(3))),
                   {"values_changed root {} -> {}"}});
  // Only the failed side is reduced to {}; the custom object keeps its attributes in the report.
  cases.push_back({"failed object against a custom one of its class",
                   failed("Sock", "c5", 0x1000),
                   custom("Sock", "c5", 0x2000, entry("fd", i(3))),
                   {"values_changed root {} -> {'fd': 3}"}});
  expect_cases(cases);
}

TEST(DiffObject, FailedObjectsAreReportedByTheirTokens) {
  // The rendered lines show just {} for these objects, so this test reads the result itself to see
  // what each side was replaced with.
  auto r =
      telva_core::diff::diff_with_resolver(failed("Sock", "c5", 0x1000, entry("fd", i(3))),
                                           failed("Sock", "c5", 0x2000, entry("fd", i(3))), {});
  // Must stop the test on failure, since the lines below dereference r and take the first entry.
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->values_changed.size(), 1u);
  const auto& e = r->values_changed.begin()->second;
  for (const Value* token : {&e.old_value, &e.new_value}) {
    // A null class pointer means the value is no object of a class, so it is checked before kind
    // and name are read.
    const auto* cls = token->as_object().object_class();
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->kind, ClassKind::Opaque);
    EXPECT_EQ(cls->display_name.view(), "Sock");
  }
  // The identity is the object's address in hexadecimal without a prefix: 0x1000 becomes "1000".
  // It keeps the two otherwise equal tokens apart.
  EXPECT_EQ(e.old_value.as_object().object_class()->identity.view(), "1000");
  EXPECT_EQ(e.new_value.as_object().object_class()->identity.view(), "2000");
}

}  // namespace
