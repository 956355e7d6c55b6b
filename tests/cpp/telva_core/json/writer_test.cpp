/*
 * Checks the compact JSON writer on trees that come from the parser and on trees built by hand.
 * For the fixture documents, the parser sends its events to a TreeBuilder, whose single remaining
 * value is written and compared with Python's output. The hand-built trees pin down member order,
 * duplicate names and non-finite floats.
 */
#include "telva_core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "json_test_support.hpp"
#include "telva_core/json/reader.hpp"
#include "test_support.hpp"

namespace telva_core::json {
namespace {

using varnel_test::TreeBuilder;

TEST(JsonWriter, ReadAndWrittenDocumentsEqualPythonSortedCompactDumps) {
  // Lines in pairs: a source document, then Python's sorted compact dump of it.
  const std::vector<std::string> lines = varnel_test::fixture_lines("json_documents.txt");
  int failures = 0;
  int checked = 0;
  for (std::size_t k = 0; k + 1 < lines.size(); k += 2) {
    const std::string& source = lines[k];
    const std::string& expected = lines[k + 1];
    TreeBuilder builder;
    const auto status = parse(source, builder);
    ASSERT_TRUE(status.ok()) << source << ": " << status.error().message();
    // A whole document must fold into one root. More or fewer values would mean that the events
    // were unbalanced.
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
  // The values given for "b" are 1, 4 and 6, and only the 6 is written. Byte order puts "B" (0x42)
  // before "a" (0x61).
  members.push_back(Member{"b", Tree::u64(6)});
  EXPECT_EQ(to_compact_string(Tree::object(std::move(members))),
            "{\"B\":5,\"a\":3,\"b\":6,\"\xC3\xA9\":2}");
}

TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  Tree::Array items;
  items.push_back(Tree::f64(NAN));
  items.push_back(Tree::f64(INFINITY));
  items.push_back(Tree::f64(-INFINITY));
  // Negative zero is finite, so it is written as a number and keeps its sign.
  items.push_back(Tree::f64(-0.0));
  EXPECT_EQ(to_compact_string(Tree::array(std::move(items))), "[null,null,null,-0.0]");
}

}  // namespace
}  // namespace telva_core::json
