// The engine's result of one table diff: the schema changes, the four row members and the counts.
// The driver builds it once and never changes it; the binding owns it for the lifetime of the
// Python result and hands members out by sharing their buffers.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/schema_diff.hpp"

namespace telva_arrow::row_diff {

// The four row members, in this order.
struct RowDiff {
  std::shared_ptr<arrow::RecordBatch> rows_added;
  std::shared_ptr<arrow::RecordBatch> rows_removed;
  std::shared_ptr<arrow::RecordBatch> duplicate_keys;
  std::shared_ptr<arrow::RecordBatch> cells_changed;
};

}  // namespace telva_arrow::row_diff

namespace telva_arrow::table_diff {

struct TableDiff {
  std::vector<schema::SchemaChange> schema_changes;  // in the schema diff's order
  row_diff::RowDiff row_diff;
  std::uint64_t rows_added = 0;
  std::uint64_t rows_removed = 0;
  std::uint64_t rows_changed = 0;
  std::uint64_t duplicate_keys = 0;
  std::uint64_t null_keys = 0;
  std::uint64_t cells_changed = 0;
};

}  // namespace telva_arrow::table_diff
