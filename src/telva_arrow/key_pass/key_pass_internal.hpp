// The choice between the single-threaded and the partitioned key pass, made from a bounded
// read-ahead of each input. Batches read ahead are handed to whichever pass is chosen, with the
// reader positioned after them, so no batch is read twice.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/base/error.hpp"
#include "telva_arrow/key_pass/run_records.hpp"

namespace telva_arrow::key_pass {

// A read-ahead stops as soon as its rows exceed this many...
inline constexpr std::uint64_t PEEK_ROW_LIMIT = 49'999;
// ...or its array memory (every buffer of every column, as Arrow reports it) exceeds this many
// bytes (64 MiB less one).
inline constexpr std::uint64_t PEEK_MEMORY_LIMIT = 67'108'863;

// Reads batches until the reader ends (`ended`) or a limit is passed (the batch that passes it
// stays in the prefix and the reader is not asked again). A reader error is `Read`.
TableResult<PeekedSide> peek_side(std::unique_ptr<arrow::RecordBatchReader> reader);

}  // namespace telva_arrow::key_pass
