// The cell comparison inside one spill partition of the partitioned cell diff: one plan per
// compared value column, built from the partition's rows of both sides, and the compare worker,
// which finds the changed cells of a contiguous range of the partition's left rows and turns each
// into a CellRecord.
//
// The records are, cell for cell, those the sequential cell diff makes for the same rows; only how
// a changed cell is found differs. A column whose two sides have exactly the same scalar type is
// compared column-wise by a null-aware distinct comparison (`Vectorised`); a column whose type
// changed needs no comparison, since any pair with a non-null side is then a change
// (`TypeChanged`); any other pair of types falls back to the cell hashes (`ByHash`).
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "telva_arrow/cells/cell_records.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"

namespace telva_arrow::cells {

enum class CompareMode : std::uint8_t { Vectorised = 0, TypeChanged = 1, ByHash = 2 };

// How a column with decoded types `left` and `right` is compared.
CompareMode compare_mode(const arrow::DataType& left, const arrow::DataType& right,
                         bool type_changed);

struct ColumnPlan {
  // Name, ordinal, rules, both sides' values over all the partition's rows (decoded) and what
  // they render from.
  ComparedColumn column;
  CompareMode compare = CompareMode::ByHash;
};

// One plan per compared column, in ordinal order: entry k compares value column `order[k]` (a
// position in `value_columns` and in the batches' columns). Both batch lists are non-empty.
TableResult<std::vector<ColumnPlan>> build_column_plans(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& left,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& right,
    const std::vector<std::string>& value_columns, const std::vector<std::size_t>& order);

// A left row without a right row of its key.
inline constexpr std::uint32_t kNoPartner = std::numeric_limits<std::uint32_t>::max();

// What the compare workers of a partition share, read-only.
struct PartitionRows {
  const std::vector<ColumnPlan>& plans;
  // Per left row of the partition: its partner's index among the partition's right rows, or
  // kNoPartner.
  std::span<const std::uint32_t> partners;
  // Per left row of the partition: its index among all left changed rows.
  std::span<const std::uint32_t> row_numbers;
  const hashing::RowHasher& hasher;
};

// The null-aware distinct comparison of left rows start..end of `left` with the right rows their
// partners name, one bit per row into `mask` (ceil((end - start) / 64) words, cleared first): set
// where the row has a partner and exactly one cell is null, or both are non-null and unequal.
// Floats compare as the cell hash sees them (every NaN alike, -0.0 equal to 0.0). Both arrays
// have the same type, one that `compare_mode` makes `Vectorised`.
void distinct_mask(const arrow::Array& left, const arrow::Array& right,
                   std::span<const std::uint32_t> partners, std::int64_t start, std::int64_t end,
                   std::span<std::uint64_t> mask);

// The compare worker: the records of left rows start..end (0 <= start < end <= L), by plan and
// within a plan by ascending row.
TableResult<CellRecords> compare_rows(const PartitionRows& rows, std::int64_t start,
                                      std::int64_t end);

}  // namespace telva_arrow::cells
