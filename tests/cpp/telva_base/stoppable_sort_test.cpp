#include "telva_base/stoppable_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace {

using telva_base::stoppable_sort;

TEST(StoppableSort, SortsAsStdSortForEveryRunLength) {
  std::mt19937 gen(7);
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
      EXPECT_TRUE(stoppable_sort(
          sorted.begin(), sorted.end(), std::greater<>(), [&] { return ++looks < 0; }, run_length));
      EXPECT_EQ(sorted, expected);
      // One look per run and one per merge.
      if (n > run_length) {
        EXPECT_GT(looks, 2);
      }
    }
  }
}

TEST(StoppableSort, StopsAtTheNextLook) {
  std::vector<int> values(1000);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int>(999 - k);
  for (int stop_at : {1, 5, 12}) {
    int looks = 0;
    std::vector<int> v = values;
    EXPECT_FALSE(
        stoppable_sort(v.begin(), v.end(), std::less<>(), [&] { return ++looks == stop_at; }, 64));
    EXPECT_EQ(looks, stop_at);
  }
}

}  // namespace
