// Sorting millions of elements, stoppably.
//
// One std::sort of tens of millions of pairing candidates, or of the millions of entries of a
// large report, takes seconds and cannot be told to stop. Sorted in runs merged pairwise, the same
// range is sorted in about the same time with a look at the operation's cancellation between any
// two runs and merges.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace telva_base {

namespace internal {

template <class RandomIt, class Less, class Stop, class SortRun>
bool sort_in_runs(RandomIt first, RandomIt last, Less less, Stop stop, std::size_t run_length,
                  SortRun sort_run) {
  const auto n = static_cast<std::size_t>(std::distance(first, last));
  // One run is sorted without a look: the many small ranges of an operation cost it nothing, and
  // its caller looks after each of them anyway.
  if (n <= run_length) {
    sort_run(first, last, less);
    return true;
  }
  const auto at = [first](std::size_t i) {
    return first + static_cast<typename std::iterator_traits<RandomIt>::difference_type>(i);
  };
  for (std::size_t lo = 0; lo < n; lo += run_length) {
    if (stop()) return false;
    sort_run(at(lo), at(std::min(n, lo + run_length)), less);
  }
  // inplace_merge keeps the order of equivalent elements, the left run's first.
  for (std::size_t width = run_length; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      if (stop()) return false;
      std::inplace_merge(at(lo), at(lo + width), at(std::min(n, lo + 2 * width)), less);
    }
  }
  return true;
}

}  // namespace internal

// Sorts [first, last) by `less`, which must be a strict total order on the range's elements (no
// two equivalent), so that the result is the one std::sort gives. A range longer than
// `run_length` asks `stop()` before each run of `run_length` elements is sorted and before each
// merge; once it says true the range is left in an unspecified order and this returns false.
template <class RandomIt, class Less, class Stop>
bool stoppable_sort(RandomIt first, RandomIt last, Less less, Stop stop,
                    std::size_t run_length = std::size_t{1} << 18) {
  return internal::sort_in_runs(first, last, less, stop, run_length,
                                [](RandomIt a, RandomIt b, Less l) { std::sort(a, b, l); });
}

// The same for any strict weak order, keeping equivalent elements in their order as
// std::stable_sort does.
template <class RandomIt, class Less, class Stop>
bool stoppable_stable_sort(RandomIt first, RandomIt last, Less less, Stop stop,
                           std::size_t run_length = std::size_t{1} << 16) {
  return internal::sort_in_runs(first, last, less, stop, run_length,
                                [](RandomIt a, RandomIt b, Less l) { std::stable_sort(a, b, l); });
}

}  // namespace telva_base
