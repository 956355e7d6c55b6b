// The engine's result of one table diff: the schema changes, the four row members and the counts,
// and the two outputs made from it on request: the schema changes as a record batch and the whole
// diff as one JSON document. The driver builds it once and never changes it; the binding owns it
// for the lifetime of the Python result and hands members out by sharing their buffers. Every
// operation only reads it, so several threads may call them at once.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/schema/schema_diff.hpp"

namespace telva_arrow::output {

// The four row members, in this order.
struct RowDiff {
  std::shared_ptr<arrow::RecordBatch> rows_added;
  std::shared_ptr<arrow::RecordBatch> rows_removed;
  std::shared_ptr<arrow::RecordBatch> duplicate_keys;
  std::shared_ptr<arrow::RecordBatch> cells_changed;
};

// The schema changes counted by kind; derived on request, never stored.
struct SchemaChangeCounts {
  std::uint64_t columns_added = 0;
  std::uint64_t columns_removed = 0;
  std::uint64_t columns_type_changed = 0;  // every kind but "added" and "removed"
};

struct TableDiff {
  std::vector<schema::SchemaChange> schema_changes;  // in the schema diff's order
  RowDiff row_diff;
  std::uint64_t rows_added = 0;
  std::uint64_t rows_removed = 0;
  std::uint64_t rows_changed = 0;
  std::uint64_t duplicate_keys = 0;
  std::uint64_t null_keys = 0;
  std::uint64_t cells_changed = 0;
  // The compared columns whose two sides hold times, or timestamps, of different units
  // (`cells::units_differ`): cells_changed names the unit of their out-of-range values, and so do
  // the JSON rows of rows_added and rows_removed, so that such a column reads alike in every
  // member.
  std::vector<std::string> unit_named_columns;

  SchemaChangeCounts schema_change_counts() const noexcept;

  // One row per schema change, in list order, under a schema without metadata: "column" Utf8 and
  // "change" Utf8 (not nullable), "left_type" and "right_type" Utf8, "left_nullable" and
  // "right_nullable" Boolean (null on the side that lacks the column). Arrow's error unchanged if
  // it refuses to assemble the batch.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> schema_record_batch() const;

  // The whole diff as one compact JSON document in UTF-8, members in this order: "schema" (one
  // object per change, members in the SchemaChange's field order), "summary" (the three schema
  // counts, then rows_added, rows_removed, rows_changed, duplicate_keys, null_keys and
  // cells_changed, as integers), then the row objects of "rows_added", "rows_removed",
  // "cells_changed" and "duplicate_keys" (see json_rows.hpp). More than kJsonRowCap member rows
  // in all is `JsonRowCap`, checked before any member is converted; rendering errors are returned
  // unchanged and no partial document is produced.
  TableResult<std::string> to_json() const;
};

}  // namespace telva_arrow::output
