// Work is cut by rows, not by the batches a producer happens to hand over.
//
// The engine's parallel passes hand out one batch per worker. A producer may deliver a table of
// millions of rows as one batch, which would leave every pass with one busy worker, or as many
// tiny ones. Every imported batch is therefore cut, without copying, into slices of at most
// `kSliceRows` rows before it is validated, kept or spooled; from then on the engine only ever
// sees slices. The output does not depend on where the cuts fall: every pass numbers rows
// globally and orders its results by key or by input order.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace telva_arrow::common {

// Rows per slice: enough to amortise the per-batch work of a pass (queueing, staging, an IPC
// message), few enough that a 2M-row table keeps eight workers busy in every pass.
inline constexpr std::int64_t kSliceRows = 65'536;

// `batch` as consecutive zero-copy slices of at most kSliceRows rows each, in row order. A batch
// of no more rows (an empty one included) is returned as it is.
std::vector<std::shared_ptr<arrow::RecordBatch>> row_slices(
    const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace telva_arrow::common
