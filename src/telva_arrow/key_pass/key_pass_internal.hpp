// The parts of the key pass (key_pass.hpp) its tests and benchmarks reach: the read-ahead that
// chooses the path, and the single-threaded pass of one side.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/key_pass/run_records.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::key_pass {

// A read-ahead stops as soon as its rows exceed this many...
inline constexpr std::uint64_t kPeekRowLimit = 49'999;
// ...or its array memory (every buffer of every column, as Arrow reports it) exceeds this many
// bytes (64 MiB less one).
inline constexpr std::uint64_t kPeekMemoryLimit = 67'108'863;

// Reads batches until the reader ends (`ended`) or a limit is passed (the batch that passes it
// stays in the prefix and the reader is not asked again). A reader error is `Read`.
TableResult<PeekedSide> peek_side(std::unique_ptr<arrow::RecordBatchReader> reader);

// The single-threaded key pass of one side: the (key hash, row hash) of every row of the prefix
// batches, then of every batch the reader yields, with the set of keys holding a null component.
// Prefix and reader are released before it returns. A reader error is `Read`.
TableResult<SidePass> hash_reader_and_prefix(
    std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
    std::unique_ptr<arrow::RecordBatchReader> reader, Side side, const plan::DiffPlan& plan);

}  // namespace telva_arrow::key_pass
