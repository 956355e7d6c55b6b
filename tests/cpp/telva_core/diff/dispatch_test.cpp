#include "telva_core/diff/dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using telva_core::diff::dispatch::check_map_depth;
using telva_core::diff::dispatch::check_value_depth;
using telva_core::diff::dispatch::deeper_than;
using telva_core::diff::dispatch::kStackBytesPerLevel;
using telva_core::path::PathSegment;
using varnel_test::diff_lines;
using Lines = std::vector<std::string>;

TEST(DiffDepthGuard, EqualInputsNeedNoDepthCheck) {
  EXPECT_EQ(diff_lines(nested_list(40, i(1)), nested_list(40, i(1)), 0), Lines{});
}

TEST(DiffDepthGuard, LimitsWhatIsTraversedAndRecorded) {
  struct Case {
    const char* name;
    Value t1;
    Value t2;
    std::size_t max_depth;
    Lines expected;
  };
  std::vector<Case> cases;
  cases.push_back({"a pair one level below the limit",
                   dict(entry("a", i(1))),
                   dict(entry("a", i(2))),
                   0,
                   {"MaxDepth root['a'] 0"}});
  cases.push_back({"a pair at the limit is compared",
                   dict(entry("a", i(1))),
                   dict(entry("a", i(2))),
                   1,
                   {"values_changed root['a'] 1 -> 2"}});
  cases.push_back({"a leaf recorded one level below passes",
                   dict(entry("a", i(1))),
                   dict(),
                   0,
                   {"dictionary_item_removed root['a'] 1"}});
  cases.push_back({"an empty container recorded one level below passes",
                   dict(entry("a", list())),
                   dict(),
                   0,
                   {"dictionary_item_removed root['a'] []"}});
  cases.push_back({"a container with a child recorded one level below fails",
                   dict(entry("a", list(i(1)))),
                   dict(),
                   0,
                   {"MaxDepth root['a'] 0"}});
  cases.push_back({"whole maps are checked at their own path",
                   dict(entry("x", i(1))),
                   dict(entry("y", i(1))),
                   0,
                   {"MaxDepth root 0"}});
  cases.push_back({"whole maps within the limit",
                   dict(entry("x", list(i(1)))),
                   dict(entry("y", i(1))),
                   2,
                   {"values_changed root {'x': [1]} -> {'y': 1}"}});
  cases.push_back({"whole maps reaching one level too deep",
                   dict(entry("x", list(i(1)))),
                   dict(entry("y", i(1))),
                   1,
                   {"MaxDepth root 1"}});
  cases.push_back({"type change of a deep value",
                   list(list(list(i(1)))),
                   list(i(2)),
                   1,
                   {"MaxDepth root[0] 1"}});
  cases.push_back({"a type change reaching exactly the limit",
                   list(list(list(i(1)))),
                   list(i(2)),
                   3,
                   {"type_changes root[0] list -> int [[1]] -> 2"}});
  cases.push_back({"set against frozenset is decided without looking inside",
                   list(set(i(1))),
                   list(frozenset(i(1))),
                   2,
                   {"type_changes root[0] set -> frozenset {1} -> frozenset({1})"}});
  cases.push_back({"lone surrogate in an error path",
                   dict(entry("k\xED\xA0\x80", i(1))),
                   dict(entry("k\xED\xA0\x80", i(2))),
                   0,
                   {"MaxDepth root['k\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'] 0"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2, c.max_depth), c.expected);
  }
}

TEST(DiffDepthGuard, DeeperThan) {
  struct Case {
    Value v;
    std::size_t n;
    bool deeper;
  };
  std::vector<Case> cases;
  cases.push_back({i(1), 0, false});
  cases.push_back({list(), 0, false});
  cases.push_back({dict(), 0, false});
  cases.push_back({list(list()), 1, false});
  cases.push_back({list(list()), 0, true});
  cases.push_back({dict(entry("a", list(i(1)))), 1, true});
  cases.push_back({dict(entry("a", list(i(1)))), 2, false});
  // Keys never count as a level.
  cases.push_back({dict(entry(tuple(i(1), i(2)), i(3))), 1, false});
  // Every branch is searched, not just the first.
  cases.push_back({list(i(1), set(), tuple(frozenset(i(2)))), 2, true});
  cases.push_back({list(i(1), set(), tuple(frozenset(i(2)))), 3, false});
  telva_base::Cancellation live;
  telva_base::CancellationCheck unstopped(&live);
  for (const Case& c : cases) {
    EXPECT_EQ(deeper_than(c.v, c.n), c.deeper)
        << telva_core::path::python_repr(c.v) << " n=" << c.n;
    EXPECT_EQ(deeper_than(c.v, c.n, unstopped), c.deeper)
        << telva_core::path::python_repr(c.v) << " n=" << c.n;
  }
  EXPECT_FALSE(unstopped.stopped());
  // A wide value whose one deep item the walk meets last; a stop ends the walk with false.
  std::vector<Value> wide;
  wide.push_back(list(list(list(i(1)))));
  for (int k = 0; k < 5000; ++k) wide.push_back(list(i(k)));
  const Value v = Value::list(std::move(wide));
  EXPECT_TRUE(deeper_than(v, 2, unstopped));
  telva_base::Cancellation cancelled;
  cancelled.cancel();
  telva_base::CancellationCheck stopping(&cancelled);
  EXPECT_FALSE(deeper_than(v, 2, stopping));
  EXPECT_TRUE(stopping.stopped());
}

// Shallow values are walked one way and values a few dozen levels deep another: every limit around
// either side of the switch, with the deep branch before and after shallow ones.
TEST(DiffDepthGuard, DeeperThanAroundItsWalkOfDeepValues) {
  std::function<std::size_t(const Value&)> height = [&](const Value& v) -> std::size_t {
    std::size_t below = 0;
    bool any = false;
    if (v.is_typed()) {
      for (const Value& item : v.items()) {
        below = std::max(below, height(item));
        any = true;
      }
    } else if (v.is_object()) {
      for (const auto& entry : v.as_object().entries()) {
        below = std::max(below, height(entry.value));
        any = true;
      }
    }
    return any ? below + 1 : 0;
  };
  std::vector<Value> values;
  for (std::size_t k : {22, 23, 24, 25, 26, 60}) values.push_back(nested_list(k, i(1)));
  values.push_back(list(nested_list(30, i(1)), list(list(i(2)))));
  values.push_back(list(list(i(2)), nested_list(30, i(1)), list(i(3))));
  values.push_back(dict(entry("a", nested_list(40, list())), entry("b", nested_list(24, i(1)))));
  for (const Value& v : values) {
    const std::size_t h = height(v);
    for (std::size_t n = 0; n <= h + 1; ++n) {
      EXPECT_EQ(deeper_than(v, n), h > n) << "height " << h << " n=" << n;
    }
  }
}

TEST(DiffDepthGuard, ChecksNameTheGivenPath) {
  const telva_core::path::Path at{PathSegment::index(3)};
  // Recorded past the limit: a leaf still passes, anything with a child does not.
  EXPECT_TRUE(check_value_depth(at, i(1), 5, 2).ok());
  EXPECT_TRUE(check_value_depth(at, list(), 5, 2).ok());
  auto recorded = check_value_depth(at, list(i(1)), 5, 2);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(varnel_test::error_line(recorded.error()), "MaxDepth root[3] 2");

  Value map = dict(entry("a", i(1)));
  Value empty = dict();
  EXPECT_FALSE(check_map_depth(at, map.as_object().entries(), 2, 2).ok());
  EXPECT_TRUE(check_map_depth(at, empty.as_object().entries(), 7, 2).ok());
  EXPECT_TRUE(check_map_depth(at, map.as_object().entries(), 1, 2).ok());
}

TEST(DiffDispatch, PairsOfKinds) {
  struct Case {
    const char* name;
    Value t1;
    Value t2;
    Lines expected;
  };
  std::vector<Case> cases;
  cases.push_back({"none against none inside containers",
                   list(none(), i(1)),
                   list(none(), i(2)),
                   {"values_changed root[1] 1 -> 2"}});
  cases.push_back({"bool against number in a dict",
                   dict(entry("a", b(true))),
                   dict(entry("a", i(1))),
                   {"type_changes root['a'] bool -> int True -> 1"}});
  cases.push_back({"lists holding a container are compared by position",
                   list(s("x"), list()),
                   list(s("x"), list(i(1))),
                   {"iterable_item_added root[1][0] 1"}});
  cases.push_back({"tuples of one class are compared item by item",
                   tuple(i(1), i(2)),
                   tuple(i(1), i(3)),
                   {"values_changed root[1] 2 -> 3"}});
  cases.push_back({"tuples of different classes",
                   typed_of(ValueKind::Tuple, "Pair", i(1)),
                   typed_of(ValueKind::Tuple, "Point", i(1)),
                   {"type_changes root Pair -> Point (1,) -> (1,)"}});
  cases.push_back({"plain dict against dict subclass",
                   dict(entry("a", i(1))),
                   dict_subclass("Bag", "c9", entry("a", i(1))),
                   {"type_changes root dict -> Bag {'a': 1} -> {'a': 1}"}});
  cases.push_back({"object against scalar",
                   i(3),
                   custom("Point", "c0", 0x10),
                   {"type_changes root int -> Point 3 -> {}"}});
  cases.push_back({"sets of one class by their members",
                   set(i(1), i(2)),
                   set(i(2), i(3)),
                   {"set_item_added root[3] 3", "set_item_removed root[1] 1"}});
  cases.push_back({"frozensets below a dict",
                   dict(entry("f", frozenset(s("a")))),
                   dict(entry("f", frozenset(s("b")))),
                   {"set_item_added root['f']['b'] 'b'", "set_item_removed root['f']['a'] 'a'"}});
  cases.push_back({"set subclasses of different names",
                   typed_of(ValueKind::Set, "Tags", i(1)),
                   set(i(1)),
                   {"type_changes root Tags -> set {1} -> {1}"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_lines(c.t1, c.t2), c.expected);
  }
}

TEST(DiffDispatch, IgnoreOrderReachesListsAndTuplesAtAnyLevel) {
  auto ignoring = [](const Value& t1, const Value& t2) {
    return diff_lines(t1, t2, telva_core::diff::options::DiffOptions{512, true});
  };
  EXPECT_EQ(ignoring(list(i(1), i(2)), list(i(2), i(1))), Lines{});
  EXPECT_EQ(
      ignoring(dict(entry("t", tuple(i(1), i(1), i(2)))), dict(entry("t", tuple(i(2), i(1))))),
      Lines{});
  EXPECT_EQ(ignoring(list(list(i(1), i(2)), i(9)), list(i(9), list(i(2), i(3)))),
            Lines{"values_changed root[0][0] 1 -> 3 new_path=root[1][1]"});
  // The same pairs in order.
  EXPECT_EQ(diff_lines(list(i(1), i(2)), list(i(2), i(1))),
            (Lines{"values_changed root[0] 1 -> 2", "values_changed root[1] 2 -> 1"}));
}

TEST(DiffDispatch, MutualAddRemoveIsMergedAtTheEndOfTheRun) {
  // The string key 'a' and the one-element tuple key ('a',) both render as ['a'], so an item
  // removed under one and an item added under the other sit at the same place in the output and
  // are joined into one change when the run ends.
  Value t1 = dict(entry("a", list(i(1), i(2))), entry(tuple(s("a")), list(i(0))));
  Value t2 = dict(entry("a", list(i(1))), entry(tuple(s("a")), list(i(0), i(3))));
  EXPECT_EQ(diff_lines(t1, t2), Lines{"values_changed root['a'][1] 2 -> 3"});
}

// The recursion runs one native call level per container level. The binding gives the diff a
// worker whose stack has 16 KiB for each level up to 20,000 levels; these run deep diffs on such a
// stack and measure how much of it they used.
struct DeepRun {
  const Value* t1 = nullptr;
  const Value* t2 = nullptr;
  std::size_t max_depth = 0;
  std::vector<std::string> outcome;
  std::size_t path_length = 0;
  std::size_t stack_used = 0;
};

void* deep_run_body(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  auto result = telva_core::diff::diff_with_resolver(
      *run->t1, *run->t2, telva_core::diff::options::DiffOptions{run->max_depth, false});
  if (result.ok()) {
    for (const auto& [p, e] : result->values_changed) run->path_length = p.size();
    run->outcome.push_back(std::to_string(result->finding_count()) + " finding(s)");
  } else {
    run->outcome.push_back(result.error().is_max_depth() ? "MaxDepth" : "other error");
    run->path_length = result.error().path().size();
  }
  return nullptr;
}

// As deep as the binding lets a diff go (its MAX_DEPTH_CEILING), on the stack its worker gets.
constexpr std::size_t kLevels = 20'000;

DeepRun run_deep(const Value& t1, const Value& t2, std::size_t max_depth) {
  constexpr std::size_t kStack = kLevels * kStackBytesPerLevel;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(stack, MAP_FAILED);
  DeepRun run;
  if (stack == MAP_FAILED) return run;
  run.t1 = &t1;
  run.t2 = &t2;
  run.max_depth = max_depth;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kStack);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, deep_run_body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Pages of a fresh anonymous mapping become resident only when touched, so the resident pages
  // are the stack the run used (plus the thread's own descriptor at the top).
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((kStack + page - 1) / page);
  EXPECT_EQ(mincore(stack, kStack, resident.data()), 0);
  for (unsigned char r : resident) run.stack_used += (r & 1) * page;
  munmap(stack, kStack);
  return run;
}

// `depth` custom objects, each holding the next in its attribute "next"; every object has its own
// address so that no pair is settled by identity.
Value nested_nodes(std::size_t depth, Value leaf, std::uint64_t first_address) {
  Value v = std::move(leaf);
  for (std::size_t k = 0; k < depth; ++k) {
    v = custom("Node", "c1", first_address + k, entry("next", std::move(v)));
  }
  return v;
}

TEST(DiffDepthGuard, TwentyThousandLevelsOnTheWorkerStack) {
  struct Shape {
    const char* name;
    Value t1;
    Value t2;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"lists", nested_list(kLevels, i(1)), nested_list(kLevels, i(2))});
  // Custom objects take the longest road per level: the object pair step, then the entry walk.
  shapes.push_back({"custom objects", nested_nodes(kLevels, i(1), 0x1000),
                    nested_nodes(kLevels, i(2), 0x100000)});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const DeepRun ok = run_deep(shape.t1, shape.t2, kLevels);
    EXPECT_EQ(ok.outcome, Lines{"1 finding(s)"});
    // Every level adds one segment to the path of the single change.
    EXPECT_EQ(ok.path_length, kLevels);
    const double per_level = static_cast<double>(ok.stack_used) / static_cast<double>(kLevels);
    std::printf("stack used by a %zu-level diff of %s: %zu bytes, %.0f bytes per level\n", kLevels,
                shape.name, ok.stack_used, per_level);
    EXPECT_LT(per_level, static_cast<double>(kStackBytesPerLevel));
  }

  // One level short: the innermost pair is out of reach.
  const DeepRun short_by_one = run_deep(shapes[0].t1, shapes[0].t2, kLevels - 1);
  EXPECT_EQ(short_by_one.outcome, Lines{"MaxDepth"});
  EXPECT_EQ(short_by_one.path_length, std::string("root").size() + 3 * kLevels);
}

}  // namespace
