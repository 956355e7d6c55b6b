/*
 * Pins what a pair of single values, or of values of unlike types, gives: no finding, a changed
 * value, a changed type or a conversion error. The first table puts each pair at the root, where
 * equal inputs are settled by a short-cut before any type-specific comparison. The later tests
 * wrap the values in a dict or list to get past that short-cut and reach the comparison for each
 * type. Number equality and type names are checked by calling their functions directly.
 */
#include "telva_core/diff/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using telva_core::diff::scalar::effective_type_name;
using telva_core::diff::scalar::numbers_equal;
using varnel_test::diff_lines;

// The two values are diffed exactly as given, so a row that wants to test below the root has to
// build the surrounding container itself.
struct Case {
  const char* name;
  Value t1;
  Value t2;
  std::vector<std::string> expected;
};

// The text Python prints for the UTC zone inside a datetime or time. It is a plain pointer, so one
// side of each + that uses it must already be a std::string.
constexpr const char* kUtc = "tzinfo=datetime.timezone.utc";

TEST(DiffScalar, PairsGiveAtMostOneFinding) {
  const std::string noon_utc = std::string("datetime.datetime(2020, 1, 1, 12, 0, ") + kUtc + ")";
  const std::string one_utc = std::string("datetime.datetime(2020, 1, 1, 13, 0, ") + kUtc + ")";
  std::vector<Case> cases;
  // Python holds 1 == 1.0 to be true, but the type is compared as well, so equal numbers of
  // different types are still a finding.
  cases.push_back(
      {"int against equal float", i(1), f(1.0), {"type_changes root int -> float 1 -> 1.0"}});
  cases.push_back(
      {"float against equal int", f(1.0), i(1), {"type_changes root float -> int 1.0 -> 1"}});
  // 2^64 is one more than the largest unsigned 64-bit integer, so both values need the big-integer
  // form, and all their digits must be printed.
  cases.push_back({"big integers by value",
                   pow2(64),
                   pow2(65),
                   {"values_changed root 18446744073709551616 -> 36893488147419103232"}});
  cases.push_back({"sign", i(5), i(-5), {"values_changed root 5 -> -5"}});
  // The root short-cut rests on equality, and NaN is unequal to itself, so even this pair is
  // reported.
  cases.push_back({"nan is never equal, not even at the root",
                   f(NAN),
                   f(NAN),
                   {"values_changed root nan -> nan"}});
  // True and 1 are one key in a dict, but as values they differ in type.
  cases.push_back({"bool against int", b(true), i(1), {"type_changes root bool -> int True -> 1"}});
  cases.push_back({"bools", b(true), b(false), {"values_changed root True -> False"}});
  cases.push_back(
      {"none against zero", none(), i(0), {"type_changes root NoneType -> int None -> 0"}});
  cases.push_back(
      {"strings without newline get no diff", s("a"), s("b"), {"values_changed root 'a' -> 'b'"}});
  // The file names in the diff header are empty, which leaves a space after --- and +++. Both
  // texts have two lines, hence -1,2 +1,2.
  cases.push_back({"multi-line strings get a diff",
                   s("a\nb"),
                   s("a\nc"),
                   {"values_changed root 'a\\nb' -> 'a\\nc' "
                    "diff=--- \n+++ \n@@ -1,2 +1,2 @@\n a\n-b\n+c"}});
  // The bytes ED A0 80 encode the surrogate U+D800, which is not valid UTF-8. The newline alone
  // would have called for a diff; the surrogate suppresses it.
  cases.push_back({"a string with a lone surrogate gets no diff",
                   s("a\n\xED\xA0\x80"),
                   s("a\nc"),
                   {"values_changed root 'a\\n\\ud800' -> 'a\\nc'"}});
  // Neither input has a zone, but both printed values carry UTC.
  cases.push_back({"naive datetimes are reported as UTC",
                   datetime(2020, 1, 1, 12),
                   datetime(2020, 1, 1, 13),
                   {"values_changed root " + noon_utc + " -> " + one_utc}});
  // 13:00 at an offset of 3600 seconds is 12:00 in UTC, so the old side prints as noon and the new
  // side stays at 13:00.
  cases.push_back({"aware datetimes are reported at offset zero",
                   datetime(2020, 1, 1, 13, 0, 0, 0, 3600),
                   datetime(2020, 1, 1, 13, 0, 0, 0, 0),
                   {"values_changed root " + noon_utc + " -> " + one_utc}});
  // 00:30 at +01:00 on the first day of year 1 has no UTC form that Python can hold. The type
  // change is found first, so both values are printed as they were given, offset included.
  cases.push_back({"datetime subclass is a type change without conversion",
                   datetime(1, 1, 1, 0, 30, 0, 0, 3600, "Stamp"),
                   datetime(2020, 1, 1),
                   {"type_changes root Stamp -> datetime datetime.datetime(1, 1, 1, 0, 30, "
                    "tzinfo=datetime.timezone(datetime.timedelta(seconds=3600))) -> "
                    "datetime.datetime(2020, 1, 1, 0, 0)"}});
  cases.push_back({"dates",
                   date(2020, 1, 2),
                   date(2020, 1, 3),
                   {"values_changed root datetime.date(2020, 1, 2) -> datetime.date(2020, 1, 3)"}});
  cases.push_back({"date subclass",
                   date(2020, 1, 2, "Day"),
                   date(2020, 1, 2),
                   {"type_changes root Day -> date datetime.date(2020, 1, 2) -> "
                    "datetime.date(2020, 1, 2)"}});
  // Unlike a naive datetime, a naive time is not read as UTC, so 12:00 and 12:00 UTC are different
  // values.
  cases.push_back({"a naive time never equals an aware one",
                   time(12, 0),
                   time(12, 0, 0, 0, 0),
                   {"values_changed root datetime.time(12, 0) -> datetime.time(12, 0, " +
                    std::string(kUtc) + ")"}});
  // 13:00 at +01:00 and 12:00 at offset zero are the same UTC clock time, so there is no finding.
  cases.push_back(
      {"aware times by their UTC clock", time(13, 0, 0, 0, 3600), time(12, 0, 0, 0, 0), {}});
  cases.push_back({"timedeltas",
                   timedelta(1),
                   timedelta(1, 5),
                   {"values_changed root datetime.timedelta(seconds=1) -> "
                    "datetime.timedelta(seconds=1, microseconds=5)"}});
  cases.push_back({"custom object against None",
                   custom("Point", "c0", 0x10, entry("x", i(1))),
                   none(),
                   {"type_changes root Point -> NoneType {'x': 1} -> None"}});
  cases.push_back({"dict against list",
                   dict(entry("a", i(1))),
                   list(i(1)),
                   {"type_changes root dict -> list {'a': 1} -> [1]"}});
  // The type decides before the elements do: equal contents in a list and a tuple are still a type
  // change.
  cases.push_back({"list against tuple",
                   list(i(1)),
                   tuple(i(1)),
                   {"type_changes root list -> tuple [1] -> (1,)"}});
  cases.push_back({"set against frozenset",
                   set(),
                   frozenset(),
                   {"type_changes root set -> frozenset set() -> frozenset()"}});
  // A subclass counts as a type of its own, even with elements equal to those of the plain list.
  cases.push_back({"list subclass against list",
                   typed_of(ValueKind::List, "Row", i(1)),
                   list(i(1)),
                   {"type_changes root Row -> list [1] -> [1]"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2), c.expected);
  }
}

// Below the root the equality short-cut no longer hides the pair, so these show the handlers' own
// notion of equality.
TEST(DiffScalar, EqualityBelowTheRoot) {
  // Each row carries a second member that differs. Without it the two containers would be equal
  // and the root short-cut would end the diff before the first member was compared.
  std::vector<Case> cases;
  cases.push_back({"naive datetime equals aware one at the same instant",
                   dict(entry("t", datetime(2020, 1, 1, 12)), entry("x", i(1))),
                   dict(entry("t", datetime(2020, 1, 1, 12, 0, 0, 0, 0)), entry("x", i(2))),
                   {"values_changed root['x'] 1 -> 2"}});
  cases.push_back({"negative zero equals zero",
                   list(f(-0.0), i(1)),
                   list(f(0.0), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  cases.push_back({"big integers equal by value",
                   list(pow2(70), i(1)),
                   list(pow2(70), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2), c.expected);
  }
}

TEST(DiffScalar, UtcOutOfRangeFailsBelowTheRootEvenForEqualValues) {
  // Year 1 at +01:00 falls before 0001-01-01 in UTC.
  Value early = datetime(1, 1, 1, 0, 30, 0, 0, 3600);
  // 00:30 at +01:00 is 23:30 of the day before in UTC, which falls in year 0. The error line with
  // the member's path is the whole outcome.
  EXPECT_EQ(diff_lines(dict(entry("t", early.clone()), entry("x", i(1))),
                       dict(entry("t", datetime(2020, 1, 1)), entry("x", i(1)))),
            std::vector<std::string>{"UtcOutOfRange root['t']"});
  // Both t values are equal, but x differs, so the root short-cut does not apply. The conversion
  // then fails before equality is looked at, and the change in x is not reported.
  EXPECT_EQ(diff_lines(dict(entry("t", early.clone()), entry("x", i(1))),
                       dict(entry("t", early.clone()), entry("x", i(2)))),
            std::vector<std::string>{"UtcOutOfRange root['t']"});
  // The t2 side is converted too: the last day of year 9999 at a negative offset.
  EXPECT_EQ(
      diff_lines(list(datetime(2020, 1, 1)), list(datetime(9999, 12, 31, 23, 30, 0, 0, -3600))),
      std::vector<std::string>{"UtcOutOfRange root[0]"});
  // At the root the equality short-cut settles equal inputs first.
  EXPECT_EQ(diff_lines(early, early), std::vector<std::string>{});
}

TEST(DiffScalar, NumbersEqual) {
  struct NumCase {
    Value x;
    Value y;
    bool equal;
  };
  std::vector<NumCase> cases;
  // Numbers of different kinds are unequal here even when their values agree.
  cases.push_back({i(1), f(1.0), false});
  cases.push_back({f(-0.0), f(0.0), true});
  cases.push_back({f(NAN), f(NAN), false});
  cases.push_back({pow2(64), pow2(64), true});
  // -2^63 is exactly INT64_MIN, so a number built as a big integer must equal the same number
  // built as a 64-bit one.
  cases.push_back({pow2(63, true), i(INT64_MIN), true});
  // The two differ by one. A comparison through double would call them equal, since UINT64_MAX
  // rounds up to 2^64.
  cases.push_back({pow2(64), u(UINT64_MAX), false});
  cases.push_back({pow2(200, true), i(5), false});
  for (const NumCase& c : cases) {
    EXPECT_EQ(numbers_equal(c.x.as_number(), c.y.as_number()), c.equal)
        << telva_core::path::python_repr(c.x) << " vs " << telva_core::path::python_repr(c.y);
  }
}

TEST(DiffScalar, EffectiveTypeNames) {
  struct NameCase {
    Value v;
    const char* name;
  };
  std::vector<NameCase> cases;
  cases.push_back({none(), "NoneType"});
  cases.push_back({b(false), "bool"});
  cases.push_back({pow2(80), "int"});
  cases.push_back({f(2.5), "float"});
  cases.push_back({s("x"), "str"});
  cases.push_back({datetime(2020, 1, 1), "datetime"});
  // The missing offset has to be spelled out as nullopt to reach the name argument after it. A
  // subclass name replaces the built-in one.
  cases.push_back({time(1, 2, 3, 0, std::nullopt, "Clock"), "Clock"});
  cases.push_back({timedelta(3), "timedelta"});
  cases.push_back({tuple(), "tuple"});
  cases.push_back({typed_of(ValueKind::FrozenSet, "Tags"), "Tags"});
  cases.push_back({dict(), "dict"});
  cases.push_back({dict_subclass("Counter", "c1"), "Counter"});
  // An opaque token is named after the class it stands for, not after its kind or identity.
  cases.push_back({opaque("Lock", "7f00"), "Lock"});
  for (const NameCase& c : cases) EXPECT_EQ(effective_type_name(c.v), c.name);
}

}  // namespace
