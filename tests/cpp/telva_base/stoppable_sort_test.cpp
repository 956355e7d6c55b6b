/*
 * Compares sorts and a merge that can be stopped midway with the standard library's results. Each
 * function polls a callback while it works: true makes it stop and return false, and a run to the
 * end returns true. The tests count these polls, called looks, to see how often they happen and
 * that none follows a stop. For stability, elements are pairs whose second part is their position,
 * which the ordering ignores but the final comparison doesn't.
 */
#include "telva_base/stoppable_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace {

using telva_base::stoppable_merge;
using telva_base::stoppable_sort;
using telva_base::stoppable_stable_sort;

TEST(StoppableSort, SortsAsStdSortForEveryRunLength) {
  std::mt19937 gen(7);
  // The sizes cover no elements, one element, exactly one run of 64, and lengths that leave a
  // short last run.
  for (std::size_t n : {0u, 1u, 5u, 64u, 1000u, 1001u}) {
    std::vector<int> values(n);
    for (std::size_t k = 0; k < n; ++k) values[k] = static_cast<int>(k);
    std::shuffle(values.begin(), values.end(), gen);
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    for (std::size_t run_length : {1u, 3u, 64u, 2000u}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", runs of " << run_length);
      std::vector<int> sorted = values;
      int looks = 0;
      // The count never falls below zero, so this callback counts the looks without ever stopping
      // the sort.
      EXPECT_TRUE(stoppable_sort(
          sorted.begin(), sorted.end(), std::greater<>(), [&] { return ++looks < 0; }, run_length));
      EXPECT_EQ(sorted, expected);
      // One look per run and one per merge.
      if (n > run_length) {
        // More elements than one run holds means at least two runs and one merge, so three looks:
        // 5 elements in runs of 3, for example.
        EXPECT_GT(looks, 2);
      }
    }
  }
}

TEST(StoppableSort, StopsAtTheNextLook) {
  std::vector<int> values(1000);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int>(999 - k);
  // 1000 elements in runs of 64 make 16 runs, so even the twelfth look is reached before the sort
  // could finish.
  for (int stop_at : {1, 5, 12}) {
    int looks = 0;
    std::vector<int> v = values;
    EXPECT_FALSE(
        stoppable_sort(v.begin(), v.end(), std::less<>(), [&] { return ++looks == stop_at; }, 64));
    // The callback is true at one count only, so a further look after the stop would show up as a
    // higher count.
    EXPECT_EQ(looks, stop_at);
  }
}

TEST(StoppableSort, TheStableSortKeepsEquivalentElementsInTheirOrder) {
  // Many equal keys, each tagged with its position: only a stable sort keeps the tags ascending
  // within a key, across run boundaries and merges alike.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> key(0, 9);
  const auto by_key = [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
    return a.first < b.first;
  };
  for (std::size_t n : {0u, 1u, 63u, 1000u}) {
    std::vector<std::pair<int, int>> values(n);
    for (std::size_t k = 0; k < n; ++k) values[k] = {key(gen), static_cast<int>(k)};
    std::vector<std::pair<int, int>> expected = values;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    for (std::size_t run_length : {1u, 7u, 64u, 2000u}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", runs of " << run_length);
      std::vector<std::pair<int, int>> sorted = values;
      EXPECT_TRUE(stoppable_stable_sort(
          sorted.begin(), sorted.end(), by_key, [] { return false; }, run_length));
      // Pairs compare with their tags here, so two equal keys in swapped order fail the test.
      EXPECT_EQ(sorted, expected);
    }
  }
  // All keys are equal, yet the looks still come: input that is already in order must be stoppable
  // too.
  std::vector<std::pair<int, int>> values(1000, {0, 0});
  int looks = 0;
  EXPECT_FALSE(stoppable_stable_sort(
      values.begin(), values.end(), by_key, [&] { return ++looks == 3; }, 64));
  EXPECT_EQ(looks, 3);
}

using Tagged = std::pair<int, int>;

// Ignores the tag, which makes elements with the same key equivalent.
bool by_key(const Tagged& a, const Tagged& b) {
  return a.first < b.first;
}

// Two sorted runs of keys 0 to 9, each element tagged with its position: a stable merge keeps the
// tags ascending within a key.
std::vector<Tagged> two_runs(std::size_t left, std::size_t right, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> key(0, 9);
  std::vector<Tagged> values(left + right);
  for (auto& v : values) v.first = key(gen);
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(left);
  std::sort(values.begin(), mid, by_key);
  std::sort(mid, values.end(), by_key);
  // Tags are given only after both halves are sorted, because std::sort may reorder equal keys.
  // Tags of the first run are therefore all lower than those of the second.
  for (std::size_t k = 0; k < values.size(); ++k) values[k].second = static_cast<int>(k);
  return values;
}

TEST(StoppableMerge, MergesStablyFromEitherSide) {
  // Shorter first run (merged forward), shorter second run (backward), empty runs, and runs
  // already in order or nearly so.
  for (auto [left, right] : {std::pair<std::size_t, std::size_t>{0, 5},
                             {5, 0},
                             {3, 200},
                             {200, 3},
                             {100, 100},
                             {1, 1},
                             {1000, 999}}) {
    // The stride sets how much merging is done between looks; 100000 is more than any of these
    // inputs holds.
    for (std::size_t stride : {1u, 7u, 100000u}) {
      SCOPED_TRACE(testing::Message() << left << " + " << right << ", stride " << stride);
      // The seed depends on both lengths, so each split gets its own keys, the same on every run
      // and for each stride.
      std::vector<Tagged> values = two_runs(left, right, static_cast<unsigned>(left * 31 + right));
      std::vector<Tagged> expected = values;
      std::stable_sort(expected.begin(), expected.end(), by_key);
      std::vector<Tagged> buffer;
      EXPECT_TRUE(stoppable_merge(
          values.begin(), values.begin() + static_cast<std::ptrdiff_t>(left), values.end(), by_key,
          [] { return false; }, buffer, stride));
      EXPECT_EQ(values, expected);
      // The caller's buffer must come back empty, even though it is passed in for the merge to
      // use.
      EXPECT_TRUE(buffer.empty());
    }
  }
  // The runs meet at two equal keys, 2 and 2. That already counts as in order, since the second is
  // not less than the first.
  std::vector<Tagged> in_order{{1, 0}, {2, 1}, {2, 2}, {3, 3}};
  std::vector<Tagged> buffer;
  int looks = 0;
  // This callback would stop the merge at its first look, so a true result shows that it was never
  // asked.
  EXPECT_TRUE(stoppable_merge(
      in_order.begin(), in_order.begin() + 2, in_order.end(), by_key, [&] { return ++looks > 0; },
      buffer));
  EXPECT_EQ(looks, 0) << "nothing to merge, nothing to stop";
}

TEST(StoppableMerge, AStopKeepsEveryElement) {
  // One split has the shorter run first and the other has it second, so a stop is tried in both
  // merge directions.
  for (auto [left, right] : {std::pair<std::size_t, std::size_t>{300, 500}, {500, 300}}) {
    for (int stop_at : {1, 2, 9}) {
      SCOPED_TRACE(testing::Message() << left << " + " << right << ", stop at look " << stop_at);
      const std::vector<Tagged> before = two_runs(left, right, 5);
      std::vector<Tagged> values = before;
      std::vector<Tagged> buffer;
      int looks = 0;
      // A stop at look 9 with a stride of 16 falls well inside the 800 elements, when some may be
      // held in the buffer and must be put back.
      EXPECT_FALSE(stoppable_merge(
          values.begin(), values.begin() + static_cast<std::ptrdiff_t>(left), values.end(), by_key,
          [&] { return ++looks == stop_at; }, buffer, 16));
      EXPECT_EQ(looks, stop_at);
      // The tags are the positions before the merge.
      std::sort(values.begin(), values.end(),
                [](const Tagged& a, const Tagged& b) { return a.second < b.second; });
      // The order after a stop is left open. Sorting by tag restores the input only if no element
      // was lost or doubled.
      EXPECT_EQ(values, before);
    }
  }
}

}  // namespace
