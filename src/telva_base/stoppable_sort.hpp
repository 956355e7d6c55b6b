// Sorting millions of elements, stoppably.
//
// One std::sort of tens of millions of pairing candidates, or of the millions of entries of a
// large report, takes seconds and cannot be told to stop. Sorted in runs merged pairwise, the same
// range is sorted in about the same time with a look at the operation's cancellation between any
// two runs and every so many elements of a merge: the last merges of a large range are as long as
// the sort of a run is short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace telva_base {

// Elements a merge places between two looks at its cancellation.
inline constexpr std::size_t kMergeStride = std::size_t{1} << 16;

// Merges the sorted ranges [first, middle) and [middle, last) by `less`, stably (an element of the
// first range goes before an equivalent one of the second), through `buffer`, which holds the
// shorter of the two while they merge and is left empty. `stop()` is asked before the first and
// every `stride` elements after; once it says true every element is still in [first, last), in an
// unspecified order, and this returns false.
template <class RandomIt, class Less, class Stop>
bool stoppable_merge(RandomIt first, RandomIt middle, RandomIt last, Less less, Stop stop,
                     std::vector<typename std::iterator_traits<RandomIt>::value_type>& buffer,
                     std::size_t stride = kMergeStride) {
  if (first == middle || middle == last) return true;
  // What is already in place is left there: the first range's elements that go before the second
  // range's first, and the second range's that go after the first range's last.
  first = std::upper_bound(first, middle, *middle, less);
  last = std::lower_bound(middle, last, *std::prev(middle), less);
  if (first == middle || middle == last) return true;
  buffer.clear();
  if (middle - first <= last - middle) {
    // Forward, the first range in the buffer: the holes are always [out, right), as many as the
    // buffer still holds.
    std::move(first, middle, std::back_inserter(buffer));
    auto from = buffer.begin();
    RandomIt right = middle;
    RandomIt out = first;
    while (from != buffer.end()) {
      if (stop()) {
        std::move(from, buffer.end(), out);
        buffer.clear();
        return false;
      }
      for (std::size_t k = 0; k < stride && from != buffer.end(); ++k) {
        if (right != last && less(*right, *from)) {
          *out++ = std::move(*right++);
        } else {
          *out++ = std::move(*from++);
        }
      }
    }
  } else {
    // Backward, the second range in the buffer: the holes are always [left, out).
    std::move(middle, last, std::back_inserter(buffer));
    RandomIt left = middle;
    RandomIt out = last;
    while (!buffer.empty()) {
      if (stop()) {
        std::move(buffer.begin(), buffer.end(), left);
        buffer.clear();
        return false;
      }
      for (std::size_t k = 0; k < stride && !buffer.empty(); ++k) {
        if (left != first && less(buffer.back(), *std::prev(left))) {
          *--out = std::move(*--left);
        } else {
          *--out = std::move(buffer.back());
          buffer.pop_back();
        }
      }
    }
  }
  buffer.clear();
  return true;
}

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
  std::vector<typename std::iterator_traits<RandomIt>::value_type> buffer;
  for (std::size_t width = run_length; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      if (!stoppable_merge(at(lo), at(lo + width), at(std::min(n, lo + 2 * width)), less, stop,
                           buffer)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace internal

// Sorts [first, last) by `less`, which must be a strict total order on the range's elements (no
// two equivalent), so that the result is the one std::sort gives. A range longer than
// `run_length` asks `stop()` before each run of `run_length` elements is sorted and as it merges
// them (see stoppable_merge); once it says true the range is left in an unspecified order and this
// returns false.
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
