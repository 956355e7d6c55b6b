/*
 * Checks how a path becomes text, how paths are ordered, and how a value is written as a Python
 * repr. Small cases pair an input with its exact expected text. The two fixture sweeps read their
 * expectations from disk, count mismatches, print just the first few and then check the totals, so
 * a short or missing fixture cannot pass unnoticed. The path tests keep two kinds of sameness
 * apart: two paths may render to the same text and still compare unequal.
 */
#include "telva_core/path.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoded_value.hpp"
#include "json_test_support.hpp"
#include "test_support.hpp"
#include "value_builders.hpp"

namespace telva_core::path {
namespace {

using value::Value;

std::string rendered(const Path& path) {
  // The rendered text is a temporary, so its bytes are copied into a string before it goes away.
  return std::string(render_path(path).bytes());
}

Value tuple_of(std::vector<Value> items) {
  return Value::tuple(std::move(items));
}

// Element values for the tuple keys are built up front by push_back and moved in, so each vector
// can be used for one case alone.
TEST(RenderPath, PiecesOfEachSegmentKind) {
  std::vector<Value> pair;
  pair.push_back(Value::from_u64(1));
  pair.push_back(Value::from_u64(2));
  std::vector<Value> inner;
  inner.push_back(tuple_of(std::move(pair)));
  inner.push_back(Value::from_u64(3));
  std::vector<Value> one;
  one.push_back(Value::from_u64(1));

  struct Case {
    Path path;
    std::string text;
  };
  std::vector<Case> cases;
  // Quoting of dict keys: single quotes by default, double quotes as soon as the key holds a
  // single quote. Nothing inside is escaped, so a key holding both kinds keeps its inner double
  // quote bare. python_repr differs here: it goes back to single quotes and escapes.
  cases.push_back({{}, "root"});
  cases.push_back({{PathSegment::index(0), PathSegment::index(3)}, "root[0][3]"});
  cases.push_back({{PathSegment::dict_key("a")}, "root['a']"});
  cases.push_back({{PathSegment::dict_key("")}, "root['']"});
  cases.push_back({{PathSegment::dict_key("it's")}, "root[\"it's\"]"});
  cases.push_back({{PathSegment::dict_key("say \"hi\"")}, "root['say \"hi\"']"});
  cases.push_back({{PathSegment::dict_key("a'b\"c\\n")}, "root[\"a'b\"c\\n\"]"});
  cases.push_back({{PathSegment::attribute("name")}, "root.name"});
  cases.push_back({{PathSegment::dict_key("name")}, "root['name']"});
  cases.push_back({{PathSegment::key_repr(dict_key_repr(Value::from_u64(5)))}, "root[5]"});
  cases.push_back({{PathSegment::key_repr(dict_key_repr(Value::from_f64(1.5)))}, "root[1.5]"});
  cases.push_back({{PathSegment::key_repr(dict_key_repr(Value::null()))}, "root[None]"});
  cases.push_back({{PathSegment::key_repr(dict_key_repr(Value::boolean(true)))}, "root[True]"});
  // Tuple keys are unwrapped by one level: the elements are joined by "][" and the path adds the
  // outer brackets. So ((1, 2), 3) reads [(1, 2)][3], with the inner tuple left whole, and the
  // empty tuple leaves bare brackets.
  cases.push_back({{PathSegment::key_repr(dict_key_repr(tuple_of({})))}, "root[]"});
  cases.push_back(
      {{PathSegment::key_repr(dict_key_repr(tuple_of(std::move(inner))))}, "root[(1, 2)][3]"});
  cases.push_back({{PathSegment::set_member("'x'")}, "root['x']"});
  // The index is 2^64 - 1, the largest 64-bit value, so rendering must stay unsigned and may not
  // lose digits.
  cases.push_back({{PathSegment::dict_key("a"), PathSegment::attribute("b"),
                    PathSegment::index(18446744073709551615u)},
                   "root['a'].b[18446744073709551615]"});
  for (const auto& c : cases) EXPECT_EQ(rendered(c.path), c.text);

  // A one-element tuple key names the same place as its element.
  EXPECT_EQ(PathSegment::key_repr(dict_key_repr(tuple_of(std::move(one)))),
            PathSegment::key_repr(dict_key_repr(Value::from_u64(1))));
}

TEST(RenderPath, LoneSurrogateMakesTheWholeTextWtf8) {
  // The three bytes after the letter encode U+D800, a lone surrogate: valid in WTF-8 but not in
  // UTF-8. One such segment decides the encoding of the complete text, although root[1] before it
  // is plain ASCII.
  const std::string surrogate_key = "a\xED\xA0\x80";
  const value::Str wtf8 =
      render_path(Path{PathSegment::index(1), PathSegment::dict_key(surrogate_key)});
  EXPECT_FALSE(wtf8.is_utf8());
  EXPECT_EQ(wtf8.bytes(), "root[1]['a\xED\xA0\x80']");
  EXPECT_TRUE(render_path(Path{PathSegment::attribute("\xC3\xA9")}).is_utf8());
  EXPECT_FALSE(bytes_to_str("\xED\xB0\x80").is_utf8());
  EXPECT_TRUE(bytes_to_str("plain").is_utf8());
}

// Segment kinds rank as dict key, key repr, attribute, index, set member, whatever their content.
// Within a kind, text compares by bytes, so "z" comes before the two-byte U+00E9, and indexes
// compare as numbers, so 2 comes before 10. A path sorts before its own extensions.
TEST(PathOrder, SegmentKindThenContentThenLength) {
  // Each path sorts strictly before the next.
  const std::vector<Path> ascending = {
      {},
      {PathSegment::dict_key("a")},
      {PathSegment::dict_key("a"), PathSegment::index(0)},
      {PathSegment::dict_key("ab")},
      {PathSegment::dict_key("b")},
      {PathSegment::dict_key("z")},
      {PathSegment::dict_key("\xC3\xA9")},
      {PathSegment::key_repr("0")},
      {PathSegment::attribute("a")},
      {PathSegment::index(0)},
      {PathSegment::index(2)},
      {PathSegment::index(10)},
      {PathSegment::set_member("0")},
  };
  // Comparing neighbours is enough because the order is transitive. Both directions are checked,
  // so a comparison that answers true both ways is caught.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1])
        << rendered(ascending[i]) << " vs " << rendered(ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
  }
  // Paths that render alike stay distinct.
  EXPECT_EQ(rendered({PathSegment::index(0)}), rendered({PathSegment::key_repr("0")}));
  // Maps keyed by path rely on this: an index 0 and a key repr "0" must not overwrite each other
  // even though both print as root[0].
  EXPECT_NE(Path{PathSegment::index(0)}, Path{PathSegment::key_repr("0")});
}

TEST(PathSegment, ToVecCopiesEveryText) {
  Path original = {PathSegment::dict_key("key"), PathSegment::index(4)};
  Path copy = PathSegment::to_vec(original);
  // Replacing the segment in the original must leave the copy as it was, which shows that the two
  // do not share the segment.
  original[0] = PathSegment::dict_key("changed");
  EXPECT_EQ(rendered(copy), "root['key'][4]");
}

// The same string key "x" becomes a dict key in an object without a class record and an attribute
// in a custom object. A non-string key has no attribute form, so 7 falls back to its repr even
// inside the custom object.
TEST(PathSegment, EntrySegmentFollowsTheClassRecord) {
  value::Builder builder;
  std::vector<std::pair<std::string_view, Value>> pairs;
  pairs.emplace_back("x", Value::from_u64(1));
  const Value dict = builder.object(std::move(pairs));
  const value::ObjectKey& key = dict.as_object().entries()[0].key;
  EXPECT_EQ(PathSegment::for_entry(dict.as_object(), key), PathSegment::dict_key("x"));

  std::vector<value::ObjectEntry> attrs;
  attrs.push_back(
      value::ObjectEntry{value::ObjectKey::interned(builder.intern("x")), Value::null()});
  attrs.push_back(value::ObjectEntry{value::ObjectKey::value(Value::from_u64(7)), Value::null()});
  const Value custom = builder.custom_object(std::move(attrs), builder.intern("Foo"),
                                             builder.intern("1f"), 0, 0, 1, {}, 0x10);
  const auto entries = custom.as_object().entries();
  EXPECT_EQ(PathSegment::for_entry(custom.as_object(), entries[0].key),
            PathSegment::attribute("x"));
  EXPECT_EQ(PathSegment::for_entry(custom.as_object(), entries[1].key), PathSegment::key_repr("7"));
}

TEST(PythonRepr, MatchesPythonRepr) {
  int failures = 0;
  int checked = 0;
  // Each fixture line is a JSON array: element 0 is the encoded value, element 1 the repr it must
  // give. A line that does not parse ends the test at once, since its elements could not be read.
  for (const std::string& line : varnel_test::fixture_lines("python_repr.txt")) {
    bool ok = false;
    const json::Tree pair = varnel_test::read_tree(line, &ok);
    ASSERT_TRUE(ok) << line;
    // Declared before the value decoded with it, so it is destroyed after that value.
    value::Interner interner;
    const Value v = varnel_test::decode_value(pair.as_array()[0], interner);
    const std::string& expected = pair.as_array()[1].as_string();
    const std::string got = python_repr(v);
    // The left operand is tested first, so failures rises on each mismatch but not on a match.
    // After ten messages the counting goes on silently.
    if (got != expected && ++failures <= 10) {
      ADD_FAILURE() << "got  " << got.substr(0, 400) << "\nwant " << expected.substr(0, 400);
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  // Without a lower bound, an empty fixture would give zero failures and pass.
  EXPECT_GT(checked, 1000);
}

// WTF-8 of any code point, surrogates included.
std::string wtf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+D800 the three parts are 0xD, 0x20 and 0, giving ED A0 80. There is no check for the
    // surrogate range, which is what lets the sweep feed surrogates to the repr.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // For U+10940 the parts are 0, 0x10, 0x25 and 0, giving F0 90 A5 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string expected_for_shape(char32_t cp, const std::string& shape) {
  if (shape == "keep") return "'" + wtf8_of(cp) + "'";
  char buf[16];
  // The escape letter fixes the zero-padded width: 2 digits for x, 4 for u, 8 for anything else.
  // The longest one-letter form is 12 characters plus the terminator, which fits the 16-byte
  // buffer.
  const int digits = shape == "x" ? 2 : shape == "u" ? 4 : 8;
  std::snprintf(buf, sizeof buf, "'\\%s%0*x'", shape.c_str(), digits, static_cast<unsigned>(cp));
  return buf;
}

TEST(PythonRepr, EveryCodePointAsPythonOrUnicode16Says) {
  int failures = 0;
  char32_t covered = 0;
  const auto check = [&](char32_t cp, const std::string& want) {
    const std::string got = python_repr_bytes(wtf8_of(cp));
    if (got != want && ++failures <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": got " << got << ", want "
                    << want;
    }
  };
  // Fields are split on whitespace, and their meaning depends on the tag. "exact" has a hex code
  // point and the expected bytes in hex, "run" has an inclusive range and a shape, "differ" has
  // one code point and its shape. A line with another tag adds nothing to the covered total.
  for (const std::string& line : varnel_test::fixture_lines("str_repr.txt")) {
    std::istringstream fields(line);
    std::string tag, a, b, c;
    fields >> tag >> a >> b >> c;
    if (tag == "exact") {
      check(static_cast<char32_t>(std::stoul(a, nullptr, 16)), varnel_test::unhex(b));
      ++covered;
    } else if (tag == "run") {
      const auto first = static_cast<char32_t>(std::stoul(a, nullptr, 16));
      const auto last = static_cast<char32_t>(std::stoul(b, nullptr, 16));
      for (char32_t cp = first; cp <= last; ++cp) check(cp, expected_for_shape(cp, c));
      // Both ends belong to the run, hence the + 1: a run from 0x41 to 0x43 covers 3 code points.
      covered += last - first + 1;
    } else if (tag == "differ") {
      const auto cp = static_cast<char32_t>(std::stoul(a, nullptr, 16));
      check(cp, expected_for_shape(cp, b));
      ++covered;
    }
  }
  EXPECT_EQ(failures, 0);
  // Code points go from 0 to 0x10FFFF, so a full sweep counts 0x110000 of them, surrogates
  // included.
  EXPECT_EQ(covered, char32_t{0x110000});
}

TEST(PythonRepr, CharactersNamedInTheRules) {
  // Assigned after the interpreter's Unicode version, or never assigned: the rule follows 16.0.
  EXPECT_EQ(python_repr_bytes("\xF0\x90\xA5\x80"), "'\\U00010940'");       // U+10940 unassigned
  EXPECT_EQ(python_repr_bytes("\xF0\x9E\x80\xB0"), "'\xF0\x9E\x80\xB0'");  // U+1E030, Lm
  EXPECT_EQ(python_repr_bytes("\xCD\xB8"), "'\\u0378'");
  // The literal is split because a hex escape takes as many hex digits as follow, so a "b" right
  // after \x80 would be read as part of it.
  EXPECT_EQ(python_repr_bytes("a\xED\xA0\x80"
                              "b"),
            "'a\\ud800b'");
  // These are the surrogates D83D and DE00. Together they would form a UTF-16 pair, but each is
  // escaped by itself and they are not joined into one character.
  EXPECT_EQ(python_repr_bytes("\xED\xA0\xBD\xED\xB8\x80"), "'\\ud83d\\ude00'");
  EXPECT_EQ(python_repr_bytes("it's \"q\""), "'it\\'s \"q\"'");
  EXPECT_EQ(python_repr_bytes("it's"), "\"it's\"");
}

// Class names never reach a repr: a subclass reads as its builtin type, and an object of any class
// record (a token included) as the dict literal of its entries.
TEST(PythonRepr, SubclassesAsBuiltinsAndObjectsAsDictLiterals) {
  namespace vb = varnel_test::vb;
  using vb::ValueKind;
  struct Case {
    const char* name;
    Value value;
    std::string text;
  };
  std::vector<Case> cases;
  // The expected texts follow Python's own forms: a one-element tuple keeps its comma, an empty
  // frozenset is written as a call, and zero seconds are left out of a datetime. Sets and objects
  // built in reverse order print in sorted order, as 2, 1 does in {1, 2}.
  cases.push_back({"list subclass", vb::typed_of(ValueKind::List, "L", vb::i(1)), "[1]"});
  cases.push_back({"namedtuple", vb::typed_of(ValueKind::Tuple, "Point", vb::i(1)), "(1,)"});
  cases.push_back(
      {"set subclass", vb::typed_of(ValueKind::Set, "S", vb::i(2), vb::i(1)), "{1, 2}"});
  cases.push_back(
      {"empty frozenset subclass", vb::typed_of(ValueKind::FrozenSet, "F"), "frozenset()"});
  cases.push_back({"datetime subclass", vb::datetime(2020, 1, 2, 3, 4, 0, 0, 0, "DT"),
                   "datetime.datetime(2020, 1, 2, 3, 4, tzinfo=datetime.timezone.utc)"});
  cases.push_back({"date subclass", vb::date(2020, 1, 2, "D"), "datetime.date(2020, 1, 2)"});
  cases.push_back(
      {"time subclass", vb::time(3, 4, 5, 0, std::nullopt, "T"), "datetime.time(3, 4, 5)"});
  // Python keeps the seconds of a timedelta non-negative, so minus one second is one day back plus
  // 86400 - 1 = 86399 seconds.
  cases.push_back({"timedelta subclass", vb::timedelta(-1, 0, "TD"),
                   "datetime.timedelta(days=-1, seconds=86399)"});
  cases.push_back(
      {"dict subclass", vb::dict_subclass("Counter", "c1", vb::entry("a", vb::i(1))), "{'a': 1}"});
  cases.push_back(
      {"custom object",
       vb::custom("Point", "c2", 0x10, vb::entry("y", vb::list()), vb::entry("x", vb::f(1.5))),
       "{'x': 1.5, 'y': []}"});
  cases.push_back({"failed object", vb::failed("Broken", "c3", 0x20, vb::entry("it's", vb::none())),
                   "{\"it's\": None}"});
  cases.push_back({"opaque token", vb::opaque("Shared", "7f00"), "{}"});
  cases.push_back({"cycle token", vb::cycle("Node", "7f10"), "{}"});
  cases.push_back({"object nested in a list",
                   vb::list(vb::custom("P", "c4", 0x30, vb::entry(vb::i(1), vb::b(true)))),
                   "[{1: True}]"});
  for (const Case& c : cases) {
    EXPECT_EQ(python_repr(c.value), c.text) << c.name;
  }
}

// A missing offset and a zero offset are different: the first adds no tzinfo at all, the second
// names utc. A negative offset borrows a day, so -3600 becomes days=-1 and 86400 - 3600 = 82800
// seconds.
TEST(TzinfoReprSuffix, OffsetsAsPythonTimezones) {
  EXPECT_EQ(tzinfo_repr_suffix(std::nullopt), "");
  EXPECT_EQ(tzinfo_repr_suffix(0), ", tzinfo=datetime.timezone.utc");
  EXPECT_EQ(tzinfo_repr_suffix(3600),
            ", tzinfo=datetime.timezone(datetime.timedelta(seconds=3600))");
  EXPECT_EQ(tzinfo_repr_suffix(-3600),
            ", tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=82800))");
}

TEST(PythonRepr, DeepNestingUsesNoNativeRecursion) {
  Value v = Value::from_u64(0);
  for (int i = 0; i < 100000; ++i) {
    std::vector<Value> items;
    // Moving the previous value in keeps each round's cost constant; copying it could cost the
    // whole depth again.
    items.push_back(std::move(v));
    v = Value::list(std::move(items));
  }
  const std::string text = python_repr(v);
  // 100000 opening brackets, one digit and 100000 closing brackets. The digit sits at offset
  // 100000, so five characters from 99998 show the centre.
  EXPECT_EQ(text.size(), 200001u);
  EXPECT_EQ(text.substr(99998, 5), "[[0]]");
}

}  // namespace
}  // namespace telva_core::path
