// Key classification: what the key pass learned about every distinct key hash, and the
// single-threaded classification that builds it from both sides' (key hash, row hash) lists.
//
// Rules, with l and r the key's row counts on the left and right:
//   l >= 2 or r >= 2    duplicates[key] = (l, r)
//   l = 1, r = 0        removed
//   l = 0, r = 1        added
//   l = 1, r = 1        changed when the row hashes differ, else nothing (unchanged)
// The partitioned key pass applies the same rules per partition. The order of `changed` differs
// between the two (and with the partition count); no consumer may depend on it, which is what
// keeps the output identical at every thread count.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/key_pass/run_records.hpp"

namespace telva_arrow::key_pass {

using KeySet = std::unordered_set<u128, U128Hash>;

// A duplicated key's row counts on each side.
struct DuplicateCounts {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  friend bool operator==(const DuplicateCounts&, const DuplicateCounts&) = default;
};

using DuplicateMap = std::unordered_map<u128, DuplicateCounts, U128Hash>;

// The four disjoint outcomes of the key pass. Sets and map are used for lookups only; their
// iteration order is never reported.
struct Classified {
  // Keys with one row on each side whose row hashes differ, each once; used only as a set.
  std::vector<u128> changed;
  // Keys with no left row and one right row.
  KeySet added;
  // Keys with one left row and no right row.
  KeySet removed;
  // Keys with two or more rows on at least one side.
  DuplicateMap duplicates;
};

// What every key pass learns of the keys: the outcomes and the null keys.
struct ClassifiedKeys {
  Classified classified;
  // Key hashes of every row, on either side, whose key has a null component. Informational: null
  // components hash like values, so such rows are classified like any other.
  KeySet null_keys;
};

// Classifies both sides' complete key-pass results (consumed): one sort of each pair list by key
// hash, then one merge. Cannot fail.
ClassifiedKeys sequential_result(SidePass left, SidePass right);

}  // namespace telva_arrow::key_pass
