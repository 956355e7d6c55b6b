/*
 * Sorts both sides' pairs by key hash, then walks the two lists together and files each distinct
 * key by its run length on either side. The sort has to come first, because runs are counted only
 * over adjacent equal hashes. A key with one row per side and equal row hashes is recorded
 * nowhere.
 */
#include "telva_arrow/key_pass/classification.hpp"

#include <algorithm>
#include <utility>

#include "telva_arrow/key_pass/key_sort.hpp"

namespace telva_arrow::key_pass {

namespace {

using Pairs = common::MappedArray<KeyRowHash>;

void sort_by_key(Pairs& pairs) {
  sort_by_key_hash(pairs.data(), pairs.data() + pairs.size());
}

// The number of consecutive pairs from `at` whose key is `key`.
std::size_t run_length(const Pairs& pairs, std::size_t at, u128 key) {
  std::size_t end = at;
  while (end < pairs.size() && pairs[end].key_hash == key) ++end;
  return end - at;
}

}  // namespace

ClassifiedKeys sequential_result(SidePass left, SidePass right) {
  ClassifiedKeys result;
  result.null_keys = std::move(left.null_keys);
  result.null_keys.insert(right.null_keys.begin(), right.null_keys.end());

  Pairs l = std::move(left.pairs);
  Pairs r = std::move(right.pairs);
  sort_by_key(l);
  sort_by_key(r);

  Classified& out = result.classified;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < l.size() || j < r.size()) {
    u128 key;
    if (i == l.size()) {
      key = r[j].key_hash;
    } else if (j == r.size()) {
      key = l[i].key_hash;
    } else {
      key = std::min(l[i].key_hash, r[j].key_hash);
    }
    // The key is the smaller head, so at least one count is nonzero and the loop advances; an
    // exhausted side counts 0. Heads 5 and 7 give key 5 with lc = 1, rc = 0: removed.
    const std::size_t lc = run_length(l, i, key);
    const std::size_t rc = run_length(r, j, key);
    if (lc >= 2 || rc >= 2) {
      out.duplicates.emplace(key, DuplicateCounts{lc, rc});
    } else if (lc == 1 && rc == 0) {
      out.removed.insert(key);
    } else if (lc == 0 && rc == 1) {
      out.added.insert(key);
    } else if (l[i].row_hash != r[j].row_hash) {
      out.changed.push_back(key);
    }
    i += lc;
    j += rc;
  }
  return result;
}

}  // namespace telva_arrow::key_pass
