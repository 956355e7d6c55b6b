// Sorting tens of millions of pairing candidates, stoppably.
//
// One std::sort of the candidates of a large pairing pass takes seconds and cannot be told to stop.
// Sorted in runs merged pairwise, the same range is sorted in about the same time with a look at
// the run's cancellation between any two runs and merges.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace telva_base {

// Sorts [first, last) by `less`, which must be a strict total order on the range's elements (no
// two equivalent), so that the result is the one std::sort gives. `stop()` is asked before each
// run of `run_length` elements is sorted and before each merge; once it says true the range is
// left in an unspecified order and this returns false.
template <class RandomIt, class Less, class Stop>
bool stoppable_sort(RandomIt first, RandomIt last, Less less, Stop stop,
                    std::size_t run_length = std::size_t{1} << 18) {
  const auto n = static_cast<std::size_t>(std::distance(first, last));
  const auto at = [first](std::size_t i) {
    return first + static_cast<typename std::iterator_traits<RandomIt>::difference_type>(i);
  };
  for (std::size_t lo = 0; lo < n; lo += run_length) {
    if (stop()) return false;
    std::sort(at(lo), at(std::min(n, lo + run_length)), less);
  }
  for (std::size_t width = run_length; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      if (stop()) return false;
      std::inplace_merge(at(lo), at(lo + width), at(std::min(n, lo + 2 * width)), less);
    }
  }
  return true;
}

}  // namespace telva_base
