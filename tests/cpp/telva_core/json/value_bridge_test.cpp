/*
 * Checks the bridge between JSON text and runtime values in both directions. Text is parsed
 * through an interner into a Value, and a Value is turned into a JSON tree whose compact text the
 * tests compare. The first group of tests covers reading: number variants, member order, error
 * messages and a read that is stopped midway. The rest covers writing values and object keys that
 * JSON has no form for. Fixture files supply expected texts produced by Python, and the other
 * cases spell theirs out.
 */
#include "telva_core/json/value_bridge.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "encoded_value.hpp"
#include "json_test_support.hpp"
#include "telva_base/cancellation.hpp"
#include "test_support.hpp"

namespace telva_core::value {
namespace {

// A failed parse is recorded without ending the test, and null is returned in its place, so a
// caller that goes on to use items or entries has to assert their count first.
Value parse_ok(std::string_view text, Interner& interner) {
  auto result = json::parse_json(text, interner);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message());
  return result.ok() ? std::move(result).value() : Value::null();
}

std::string tree_text(const Value& v) {
  return json::to_compact_string(json::to_json_tree(v));
}

TEST(ValueJson, ReadAndWrittenDocumentsEqualPythonSortedCompactDumps) {
  // Lines in pairs: a source document, then Python's sorted compact dump of it.
  const std::vector<std::string> lines = varnel_test::fixture_lines("json_documents.txt");
  // Each mismatch is counted, but only the first ten are printed, so a broad regression does not
  // flood the log. The count of checked pairs keeps a nearly empty fixture from passing.
  int failures = 0;
  int checked = 0;
  // The bound k + 1 keeps the expected line in range and leaves out a last line that has no
  // partner.
  for (std::size_t k = 0; k + 1 < lines.size(); k += 2) {
    const std::string& source = lines[k];
    const std::string& expected = lines[k + 1];
    // A new interner for each document keeps names interned by one from affecting the next.
    Interner interner;
    const Value v = parse_ok(source, interner);
    const std::string got = tree_text(v);
    if (got != expected && ++failures <= 10) {
      ADD_FAILURE() << "source " << source << "\n got " << got << "\nwant " << expected;
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(checked, 100);
}

// Integers stay exact while they fit 64 bits: up to 2^64 - 1 as PosInt and down to -2^63 as
// NegInt. One step beyond either end becomes Float. A fraction or exponent makes a Float even for
// a whole value, so 1e2 is Float 100, and -0 is a Float because an integer could not keep its
// sign.
TEST(ValueVisitor, NumbersTakeTheVariantOfTheirRange) {
  Interner interner;
  const Value v = parse_ok(
      "[1, -1, 1.0, 1e2, -0, 0, 18446744073709551615, 18446744073709551616,"
      " -9223372036854775808, -9223372036854775809]",
      interner);
  const auto items = v.items();
  // This has to be fatal, since the loop below uses the item index to read the table of ten wanted
  // results.
  ASSERT_EQ(items.size(), 10u);
  struct Want {
    NumberKind kind;
    double as_f64;
  };
  // As doubles, 2^64 - 1 and 2^64 round to the same number, and so do -2^63 and -2^63 - 1. For
  // these neighbours only the kind shows which side of the limit was taken.
  const Want want[] = {
      {NumberKind::PosInt, 1.0},
      {NumberKind::NegInt, -1.0},
      {NumberKind::Float, 1.0},
      {NumberKind::Float, 100.0},
      {NumberKind::Float, -0.0},
      {NumberKind::PosInt, 0.0},
      {NumberKind::PosInt, 18446744073709551615.0},
      {NumberKind::Float, 18446744073709551616.0},
      {NumberKind::NegInt, -9223372036854775808.0},
      {NumberKind::Float, -9223372036854775809.0},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i].is_number()) << i;
    EXPECT_EQ(items[i].as_number().kind(), want[i].kind) << i;
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(items[i].as_number().as_f64()),
              std::bit_cast<std::uint64_t>(want[i].as_f64))
        << i;
  }
}

TEST(ValueVisitor, ObjectsSortMembersAndKeepTheLastOfEqualNames) {
  Interner interner;
  const Value v =
      parse_ok(R"({"b": 1, "a": 2, "b": 3, "\u00e9": {"a": [true, null, "x"]}})", interner);
  const auto entries = v.as_object().entries();
  // Four members are written but three remain: the second "b" replaces the first, so its value is
  // 3.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key.string_bytes(), "a");
  EXPECT_EQ(entries[1].key.string_bytes(), "b");
  EXPECT_EQ(entries[1].value.as_number().pos_int_value(), 3u);
  // The escape is decoded to two UTF-8 bytes. The first, 0xC3, is above every ASCII letter, so
  // this name sorts last.
  EXPECT_EQ(entries[2].key.string_bytes(), "\xC3\xA9");
  EXPECT_EQ(entries[0].key.kind(), KeyKind::Interned);
  EXPECT_EQ(v.as_object().object_class(), nullptr);
  // Repeated member names share one interned text.
  const Value& inner = entries[2].value;
  EXPECT_TRUE(inner.as_object().entries()[0].key.interned_text().same_block(
      entries[0].key.interned_text()));
  EXPECT_EQ(inner.as_object().entries()[0].value.items()[2].as_str().bytes(), "x");
}

TEST(ValueVisitor, ReaderErrorsReachTheCaller) {
  Interner interner;
  // The deepest accepted nesting is 127 arrays. With 128, the error points at column 128, the
  // bracket that would open one level too many.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse_json(deep_ok, interner).ok());
  const auto deep = json::parse_json(std::string(128, '[') + std::string(128, ']'), interner);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  // A text must hold a single document. The array ends at column 6, a space follows, and the stray
  // x is at column 8.
  const auto trailing = json::parse_json("[1, 2] x", interner);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 8");
  // A high surrogate escape without its partner is an error, and so is a number too large for a
  // double, which is not turned into infinity.
  EXPECT_FALSE(json::parse_json("{\"a\": \"\\ud800\"}", interner).ok());
  EXPECT_FALSE(json::parse_json("[1e999]", interner).ok());
}

TEST(ValueVisitor, AStoppedReadHandsOverWhatItHadBuilt) {
  // The check first looks after its interval of values, part way into the root's items.
  std::string text = "[";
  // Builds [[0],[1],...,[4999]]. Each item is a list of its own, so the items handed over can be
  // checked for being complete and in order.
  for (int k = 0; k < 5000; ++k) text += (k == 0 ? "[" : ",[") + std::to_string(k) + "]";
  text += "]";
  telva_base::Cancellation cancellation;
  // The request is made before reading starts, so where the read stops depends on the check's
  // interval and not on timing.
  cancellation.cancel();
  telva_base::CancellationCheck check(&cancellation);
  Interner interner;
  std::size_t height = 0;
  Value unfinished;
  const auto result = json::parse_json(text, interner, height, &check, &unfinished);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, json::ParseErrorCode::kStopped);
  // The root array was still open at the stop, yet it comes back as a list of the items finished
  // by then.
  ASSERT_EQ(unfinished.kind(), ValueKind::List);
  const auto items = unfinished.items();
  // The lower bound makes items[99] valid, and the upper one proves that the read really ended
  // early.
  ASSERT_GT(items.size(), 100u);
  ASSERT_LT(items.size(), 5000u);
  EXPECT_EQ(tree_text(items[0]), "[0]");
  EXPECT_EQ(tree_text(items[99]), "[99]");
}

TEST(ToJsonTree, ValuesWithoutAJsonCounterpart) {
  std::vector<Value> set_items;
  set_items.push_back(Value::from_u64(3));
  set_items.push_back(Value::from_u64(1));
  // The items went in as 3, 1 and come out sorted, which makes the text of a set predictable.
  EXPECT_EQ(tree_text(Value::frozenset(std::move(set_items))), "[1,3]");
  std::vector<Value> tuple_items;
  tuple_items.push_back(Value::str_utf8("a"));
  tuple_items.push_back(Value::null());
  EXPECT_EQ(tree_text(Value::tuple(std::move(tuple_items))), "[\"a\",null]");
  EXPECT_EQ(tree_text(Value::from_f64(NAN)), "null");
  EXPECT_EQ(tree_text(Value::from_f64(-INFINITY)), "null");
  // 2^70 does not fit 64 bits, so the tree carries it as a double and its text is in exponent
  // form.
  EXPECT_EQ(tree_text(Value::from_bigint(
                bigint::BigInt::from_u128(static_cast<unsigned __int128>(1) << 70))),
            "1.1805916207174113e+21");
  // Twenty words of all ones make 2^1280 - 1. That is beyond the largest double, just under
  // 2^1024, so null is written.
  const std::vector<std::uint64_t> huge(20, ~std::uint64_t{0});
  EXPECT_EQ(tree_text(Value::from_bigint(
                bigint::BigInt::from_sign_magnitude(bigint::Sign::Negative, huge))),
            "null");
  // The three bytes encode a lone surrogate, which is not valid UTF-8. Each byte becomes its own
  // U+FFFD, giving three replacement characters.
  EXPECT_EQ(tree_text(Value::str_bytes("x\xED\xA0\x80y")),
            "\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\"");
  datetime::DateTime dt;
  dt.date = datetime::Date{2024, 1, 2};
  // The offset is in seconds, so -3600 is written as -01:00, and microsecond 7 is padded to six
  // digits.
  dt.hour = 3, dt.minute = 4, dt.second = 5, dt.microsecond = 7, dt.utc_offset = -3600;
  EXPECT_EQ(tree_text(Value::datetime(dt)), "\"2024-01-02T03:04:05.000007-01:00\"");
  EXPECT_EQ(tree_text(Value::date(datetime::Date{5, 1, 1})), "\"0005-01-01\"");
  datetime::Time t;
  // An offset of zero is still an offset and is written as +00:00.
  t.hour = 23, t.utc_offset = 0;
  EXPECT_EQ(tree_text(Value::time(t)), "\"23:00:00+00:00\"");
  // Minus one second plus 999999 microseconds is one microsecond below zero, which Python's form
  // shows as a negative day plus a positive time.
  EXPECT_EQ(tree_text(Value::timedelta(datetime::TimeDelta{-1, 999999})),
            "\"-1 day, 23:59:59.999999\"");
}

TEST(ToJsonTree, KeysWithEqualMemberNamesCollapseToTheLaterEntry) {
  Builder builder;
  // The value key is given first here, so when it wins below, that comes from the object's own
  // ordering and not from the order of the pairs.
  const auto object_with = [&](Value value_key, const char* text_key) {
    std::vector<ObjectEntry> entries;
    entries.push_back(
        ObjectEntry{ObjectKey::value(std::move(value_key)), Value::str_utf8("value key")});
    entries.push_back(
        ObjectEntry{ObjectKey::interned(builder.intern(text_key)), Value::str_utf8("text key")});
    entries.push_back(ObjectEntry{ObjectKey::interned(builder.intern("0")), Value::null()});
    return Value::object(Object::from_pairs(std::move(entries)));
  };
  // String keys come first in an object, so the non-string key's entry is the later one.
  EXPECT_EQ(tree_text(object_with(Value::from_u64(1), "1")), "{\"0\":null,\"1\":\"value key\"}");
  EXPECT_EQ(tree_text(object_with(Value::boolean(true), "true")),
            "{\"0\":null,\"true\":\"value key\"}");
}

TEST(ObjectKeyJsonString, NamesMatchPythonJsonDumps) {
  int failures = 0;
  int checked = 0;
  for (const std::string& line : varnel_test::fixture_lines("json_key_names.txt")) {
    std::istringstream fields(line);
    std::string tag, payload, quoted;
    // Each line holds a tag, a payload whose form depends on the tag, and the expected name as a
    // JSON string.
    fields >> tag >> payload >> quoted;
    Value key;
    if (tag == "bool") {
      key = Value::boolean(payload == "1");
    } else if (tag == "int") {
      const std::string bytes = varnel_test::unhex(payload);
      // The integer is stored as signed little-endian bytes, so its size is not limited to 64
      // bits.
      key = Value::from_bigint(bigint::BigInt::from_signed_le_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    } else if (tag == "float") {
      // The payload is the double's bit pattern in hex, which avoids any rounding through decimal
      // text.
      key = Value::from_f64(
          std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(payload, nullptr, 16))));
    }
    const std::string expected = varnel_test::read_tree(quoted).as_string();
    const std::string got = json::object_key_json_string(ObjectKey::value(std::move(key)));
    if (got != expected && ++failures <= 10) {
      // Both texts are cut short because an integer key can have very many digits.
      ADD_FAILURE() << line.substr(0, 120) << ": got " << got.substr(0, 100);
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(checked, 500);
}

TEST(ObjectKeyJsonString, OtherKeysByRepr) {
  std::vector<Value> pair;
  pair.push_back(Value::from_u64(1));
  pair.push_back(Value::str_utf8("a"));
  EXPECT_EQ(json::object_key_json_string(ObjectKey::value(Value::tuple(std::move(pair)))),
            "(1, 'a')");
  EXPECT_EQ(json::object_key_json_string(ObjectKey::value(Value::date(datetime::Date{2020, 1, 2}))),
            "datetime.date(2020, 1, 2)");
  // A lone surrogate inside a text key follows the same rule as in string values: one U+FFFD for
  // each of its three bytes.
  EXPECT_EQ(json::object_key_json_string(ObjectKey::wtf8("k\xED\xB0\x80")),
            "k\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace telva_core::value
