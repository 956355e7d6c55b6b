#include "telva_arrow/key_pass/key_sort.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace telva_arrow::key_pass {
namespace {

bool key_less(const KeyRowHash& a, const KeyRowHash& b) noexcept {
  return a.key_hash < b.key_hash;
}

void insertion_sort(KeyRowHash* first, KeyRowHash* last) noexcept {
  for (KeyRowHash* i = first + 1; i < last; ++i) {
    KeyRowHash moving = *i;
    KeyRowHash* j = i;
    for (; j > first && moving.key_hash < (j - 1)->key_hash; --j) *j = *(j - 1);
    *j = moving;
  }
}

// Sorts by key hash in place: a most-significant-digit radix sort, one byte of the key hash per
// level, each level distributing its range into 256 sub-ranges by swapping entries along their
// cycles (the 256 insertion points stay in cache). Key hashes are uniformly spread, so each level
// divides a range by 256 (two levels for a partition of a million entries, three for ten million)
// and leaves ranges of a few dozen entries for an insertion sort; a range that stays large after
// eight levels (many equal high halves) goes to std::sort. Depth bounded by 8.
void radix_sort(KeyRowHash* first, KeyRowHash* last, int level) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n <= 48) {
    insertion_sort(first, last);
    return;
  }
  if (level == 8) {
    std::sort(first, last, key_less);
    return;
  }
  const int shift = 120 - 8 * level;
  const auto digit = [shift](const KeyRowHash& e) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(e.key_hash >> shift));
  };
  std::size_t start[257] = {};
  for (const KeyRowHash* e = first; e < last; ++e) ++start[digit(*e) + 1];
  for (std::size_t d = 1; d <= 256; ++d) start[d] += start[d - 1];
  std::size_t next[256];
  std::copy(start, start + 256, next);
  for (std::size_t d = 0; d < 256; ++d) {
    while (next[d] < start[d + 1]) {
      KeyRowHash moving = first[next[d]];
      std::size_t home = digit(moving);
      while (home != d) {
        std::swap(moving, first[next[home]++]);
        home = digit(moving);
      }
      first[next[d]++] = moving;
    }
  }
  for (std::size_t d = 0; d < 256; ++d) {
    radix_sort(first + start[d], first + start[d + 1], level + 1);
  }
}

}  // namespace

void sort_by_key_hash(KeyRowHash* first, KeyRowHash* last) {
  radix_sort(first, last, 0);
}

}  // namespace telva_arrow::key_pass
