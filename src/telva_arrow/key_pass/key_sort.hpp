// Sorting (key hash, row hash) pairs by key hash, for the key index of the partitioned key pass
// and for the classification of the single-threaded one.
#pragma once

#include "telva_arrow/key_pass/run_records.hpp"

namespace telva_arrow::key_pass {

// Sorts first..last by key hash in place. Pairs with equal key hashes end up next to each other in
// an unspecified order: every caller reads only the runs of equal keys (their lengths, and the row
// hash of a run of one).
void sort_by_key_hash(KeyRowHash* first, KeyRowHash* last);

}  // namespace telva_arrow::key_pass
