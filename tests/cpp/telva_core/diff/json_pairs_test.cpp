#include "telva_core/diff/json_pairs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "telva_core/diff/path_tree.hpp"
#include "telva_core/path.hpp"

namespace {

namespace json_pairs = telva_core::diff::json_pairs;
namespace path = telva_core::path;
using telva_core::diff::PathTree;

// Each kept pair as "path depth repr(t1) -> repr(t2)".
std::vector<std::string> kept(std::string_view a, std::string_view b, std::size_t max_depth = 512) {
  std::optional<json_pairs::Scan> scan = json_pairs::scan(a, b, max_depth);
  EXPECT_TRUE(scan.has_value());
  std::vector<std::string> out;
  if (!scan) return out;
  // Paths spelled out in document order, as the diff of the kept pairs moves through them.
  path::Path at;
  std::vector<PathTree::Node> trail;
  for (const auto& pair : scan->pairs) {
    scan->paths.move_to(pair.path, at, trail);
    out.push_back(path::render_path(at).display() + " " + std::to_string(pair.depth) + " " +
                  path::python_repr(pair.t1) + " -> " + path::python_repr(pair.t2));
  }
  return out;
}

TEST(JsonPairs, KeepsTheInnermostContainerWhereTheTextsPart) {
  EXPECT_EQ(kept(R"({"a": [1, {"b": 2}], "c": 3})", R"({"a":[1,{"b":2}],"c":3})"),
            std::vector<std::string>{});
  EXPECT_EQ(kept(R"({"a": [1, {"b": 2, "x": 0}], "c": [3]})",
                 R"({"a": [1, {"b": 5, "x": 0}], "c": [4]})"),
            (std::vector<std::string>{"root['a'][1] 2 {'b': 2, 'x': 0} -> {'b': 5, 'x': 0}",
                                      "root['c'] 1 [3] -> [4]"}));
  // Scalars at the root, or roots of different kinds, are the one pair.
  EXPECT_EQ(kept("1", "1.0"), std::vector<std::string>{"root 0 1 -> 1.0"});
  EXPECT_EQ(kept("[]", "{}"), std::vector<std::string>{"root 0 [] -> {}"});
}

TEST(JsonPairs, AContainerTakenWholeReplacesThePairsInsideIt) {
  // The member "b" is missing from the second text only after "a" already differed.
  EXPECT_EQ(kept(R"({"r": {"a": [1], "b": 2}})", R"({"r": {"a": [5]}})"),
            std::vector<std::string>{"root['r'] 1 {'a': [1], 'b': 2} -> {'a': [5]}"});
}

TEST(JsonPairs, ASecondSideTakenWholeSplicesItsKeptPartsIntoTheFirstTextsEvents) {
  // The second text is read against the first and not kept where the two agree: a container
  // taken whole late is pieced together from the agreeing stretches and the parts kept inside it,
  // themselves pieced together one level further down.
  EXPECT_EQ(kept(R"({"r": {"a": [1], "m": [0, {"n": [7], "o": 1}], "c": [2], "d": 3}})",
                 R"({"r": {"a": [5], "m": [0, {"n": [8], "o": 2}], "c": [6], "d": 4}})"),
            std::vector<std::string>{
                "root['r'] 1 {'a': [1], 'c': [2], 'd': 3, 'm': [0, {'n': [7], 'o': 1}]} -> "
                "{'a': [5], 'c': [6], 'd': 4, 'm': [0, {'n': [8], 'o': 2}]}"});
  // Pairs kept beside each other stay separate when nothing above them parts.
  EXPECT_EQ(
      kept(R"([{"a": [1]}, {"b": "x"}, [{"c": 1}, {"c": 2}]])",
           R"([{"a": [2]}, {"b": "x"}, [{"c": 1}, {"c": 3}]])"),
      (std::vector<std::string>{"root[0]['a'] 2 [1] -> [2]", "root[2][1] 2 {'c': 2} -> {'c': 3}"}));
}

TEST(JsonPairs, AnObjectWithARepeatedMemberNameIsTakenWhole) {
  // Only the last "a" is in the parsed value, so the change under the first is no pair of its own.
  EXPECT_EQ(kept(R"({"k": {"a": {"x": 1}, "a": 2}})", R"({"k": {"a": {"x": 3}, "a": 2}})"),
            std::vector<std::string>{"root['k'] 1 {'a': 2} -> {'a': 2}"});
  // Names compare decoded: "\u0061" repeats "a".
  EXPECT_EQ(kept(R"({"a": [1], "\u0061": [2]})", R"({"a": [5], "\u0061": [2]})"),
            std::vector<std::string>{"root 0 {'a': [2]} -> {'a': [2]}"});
  // Objects of many members are checked through their names' hashes; the repeat may be anywhere.
  auto wide = [](int change, bool repeat) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i) {
      text += "\"k" + std::to_string(i) + "\": [" + std::to_string(i == 3 ? change : 0) + "], ";
    }
    text += repeat ? "\"k\\u0033\": [9]}" : "\"last\": [9]}";
    return text;
  };
  EXPECT_EQ(kept(wide(1, false), wide(2, false)),
            std::vector<std::string>{"root['k3'] 1 [1] -> [2]"});
  ASSERT_EQ(kept(wide(1, true), wide(2, true)).size(), 1U);
  EXPECT_EQ(kept(wide(1, true), wide(2, true))[0].substr(0, 7), "root 0 ");
}

TEST(JsonPairs, LeavesInvalidTextsAndNodesPastMaxDepthToTheFullPath) {
  EXPECT_FALSE(json_pairs::scan("[1, 2", "[1, 2]", 512).has_value());
  EXPECT_FALSE(json_pairs::scan("[1, 2]", "[1, 2] x", 512).has_value());
  EXPECT_FALSE(json_pairs::scan("[[1]]", "[[2]]", 1).has_value());
  EXPECT_TRUE(json_pairs::scan("[[1]]", "[[2]]", 2).has_value());
  EXPECT_EQ(json_pairs::scan("[[1]]", "[[[]]]", 512)->deepest, 2U);
}

}  // namespace
