// The table engine's entry point: validates a diff request, diffs the schemas, hashes both inputs
// under the key, classifies the keys, builds the row members and the changed cells, and returns
// the engine's TableDiff or the first error.
//
// Checks, in this order (the first failure is returned and nothing partial is kept): the key list
// is not empty; no column nests deeper than 128 (left, then right); no column name repeats (left,
// then right); then the schema diff; key by key, the key exists on the left, on the right, and has
// the same normalised type; the thread count is at most kMaxThreads; the hash keys can be drawn;
// every key and scalar value column is hashable (left, then right).
#pragma once

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/output/table_diff.hpp"
#include "telva_arrow/plan/options.hpp"

namespace telva_arrow {

// Diffs `left` (the old table) against `right` (the new one) under the options' key. Runs on the
// calling thread; each input is opened several times, one reader at a time.
TableResult<output::TableDiff> diff_inputs(const TableInput& left, const TableInput& right,
                                           const plan::TableDiffOptions& options);

}  // namespace telva_arrow
