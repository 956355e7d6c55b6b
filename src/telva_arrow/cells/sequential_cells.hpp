// The sequential cell diff: the cells_changed member when the key pass ran single-threaded. Both
// inputs are read once more; the rows of changed keys are kept (key and compared value columns
// only), each left row is paired with the right row of its key, every compared column is judged
// cell by cell, and the records are sorted into their total order (cell_records.hpp).
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/hashing/side_columns.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::cells {

// One side's rows of changed keys, in input order, under the side's projected schema (key
// columns in key order, then value columns in value-list order); keys[r] is row r's key hash.
struct ChangedRows {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<u128> keys;
};

TableResult<ChangedRows> collect_changed(const TableInput& input,
                                         const hashing::SideColumns& columns,
                                         const std::vector<std::string>& key,
                                         const hashing::RowHasher& hasher,
                                         const key_pass::KeySet& changed,
                                         const std::shared_ptr<arrow::Schema>& projected);

// The cells_changed batch. With no changed key, the empty batch; neither input is read. Runs on
// the calling thread alone: the plan's thread count is not read.
TableResult<std::shared_ptr<arrow::RecordBatch>> diff_cells(const TableInput& left,
                                                            const TableInput& right,
                                                            const plan::DiffPlan& plan,
                                                            const key_pass::KeySet& changed);

}  // namespace telva_arrow::cells
