/*
 * Checks the compact JSON writer and its string escaping. A small event receiver turns the
 * parser's callbacks into a Tree, which is written again and compared with Python's sorted dump
 * from a fixture. Further tests build trees directly to fix member order, duplicate names,
 * non-finite floats and the exact set of escaped characters.
 */
#include "telva_core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "telva_core/json_reader.hpp"
#include "test_support.hpp"

namespace telva_core::json {
namespace {

// Builds a Tree from reader events, keeping open containers on explicit stacks.
struct TreeBuilder {
  // Holds finished values that no container has claimed yet. After a complete document only the
  // root is left.
  std::vector<Tree> values;
  std::vector<std::string> keys;

  void on_null() { values.push_back(Tree::null()); }
  void on_bool(bool b) { values.push_back(Tree::boolean(b)); }
  void on_u64(std::uint64_t v) { values.push_back(Tree::u64(v)); }
  void on_i64(std::int64_t v) { values.push_back(Tree::i64(v)); }
  void on_f64(double v) { values.push_back(Tree::f64(v)); }
  void on_string(std::string_view s) { values.push_back(Tree::string(std::string(s))); }
  void on_key(std::string_view s) { keys.emplace_back(s); }
  // Nothing is recorded when a container opens, because the end event brings the number of its
  // children, and these are then the topmost values.
  void on_array_begin() {}
  void on_object_begin() {}
  // For [1,[2,3]] the stack is 1, 2, 3 when the inner array ends with n = 2. The top two are moved
  // into an array, leaving 1 and [2,3], which the outer end then takes with n = 2.
  void on_array_end(std::size_t n) {
    Tree::Array items(std::make_move_iterator(values.end() - n),
                      std::make_move_iterator(values.end()));
    values.resize(values.size() - n);
    values.push_back(Tree::array(std::move(items)));
  }
  // Keys and values are taken from the top n of each stack, in document order. A nested object has
  // already removed its own keys by then, so the i-th key belongs to the i-th value.
  void on_object_end(std::size_t n) {
    Tree::Object members;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(Member{std::move(keys[keys.size() - n + i]),
                               std::move(values[values.size() - n + i])});
    }
    // The moved-from slots must go before the new object is pushed, or later end events would
    // count them as children.
    keys.resize(keys.size() - n);
    values.resize(values.size() - n);
    values.push_back(Tree::object(std::move(members)));
  }
};

TEST(JsonWriter, ReadAndWrittenDocumentsEqualPythonSortedCompactDumps) {
  std::ifstream in(varnel_test::fixture_path("json_documents.txt"));
  ASSERT_TRUE(in) << "missing fixture";
  std::string source, expected;
  int failures = 0;
  int checked = 0;
  // Lines are read in pairs, source then expected, and a last line without a partner ends the
  // loop.
  while (std::getline(in, source) && std::getline(in, expected)) {
    TreeBuilder builder;
    const auto status = parse(source, builder);
    ASSERT_TRUE(status.ok()) << source << ": " << status.error().message();
    ASSERT_EQ(builder.values.size(), 1u);
    const std::string got = to_compact_string(builder.values[0]);
    if (got != expected && ++failures <= 10) {
      ADD_FAILURE() << "source " << source << "\n got " << got << "\nwant " << expected;
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(checked, 100);
}

TEST(JsonWriter, ObjectsSortNamesByBytesAndTheLaterOfEqualNamesWins) {
  Tree::Object members;
  members.push_back(Member{"b", Tree::u64(1)});
  members.push_back(Member{"\xC3\xA9", Tree::u64(2)});
  members.push_back(Member{"a", Tree::u64(3)});
  members.push_back(Member{"b", Tree::u64(4)});
  members.push_back(Member{"B", Tree::u64(5)});
  members.push_back(Member{"b", Tree::u64(6)});
  EXPECT_EQ(to_compact_string(Tree::object(std::move(members))),
            "{\"B\":5,\"a\":3,\"b\":6,\"\xC3\xA9\":2}");
}

TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  Tree::Array items;
  items.push_back(Tree::f64(NAN));
  items.push_back(Tree::f64(INFINITY));
  items.push_back(Tree::f64(-INFINITY));
  items.push_back(Tree::f64(-0.0));
  EXPECT_EQ(to_compact_string(Tree::array(std::move(items))), "[null,null,null,-0.0]");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  append_escaped(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xE2\x80\xA8 \0", 18));
  EXPECT_EQ(out, "\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xE2\x80\xA8 \\u0000");
}

}  // namespace
}  // namespace telva_core::json
