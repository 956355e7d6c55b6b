// The row members rows_removed, rows_added and duplicate_keys on the sequential path, and the
// schema and row helpers both member paths share so that they produce identical batches.
//
// Members and their orders:
// - rows_removed: the left rows of removed keys, in left input order, under exactly the left input
//   schema (field and schema metadata, dictionary, view and nested columns as they are);
// - rows_added: the right rows of added keys, in right input order, under exactly the right
//   input schema;
// - duplicate_keys: one row per duplicated key: first the keys present on the left, in the order
//   of their first left row (with that row's key values), then the keys only on the right, in the
//   order of their first right row; key columns cast to the key types, then "left_count" and
//   "right_count".
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/hashing/side_columns.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::members {

// The duplicate_keys fields without the two counts (the same field records), no metadata.
std::shared_ptr<arrow::Schema> key_only_schema(const arrow::FieldVector& dup_key_fields);

// What a side's key columns are captured with.
struct KeyCaptureSide {
  const hashing::SideColumns& columns;
  const std::vector<std::shared_ptr<arrow::DataType>>& key_types;
  const std::shared_ptr<arrow::Schema>& key_only_schema;
};

// A batch of the key-only schema holding the key columns (decoded, cast to the key types) of the
// masked rows of a source batch, unshared.
TableResult<std::shared_ptr<arrow::RecordBatch>> dup_key_batch(const arrow::ArrayVector& columns,
                                                               const KeyCaptureSide& side,
                                                               const arrow::BooleanArray& mask);

// One side's duplicate-key capture: row j of the concatenated batches has key hash keys[j].
struct DupCapture {
  common::BatchList batches;  // key-only schema, in capture order
  std::vector<u128> keys;
};

struct MaterializeOut {
  std::shared_ptr<arrow::RecordBatch> batch;  // the side's member batch
  DupCapture duplicates;
};

// What materialize_side needs of a side besides its input.
struct MemberSide {
  const hashing::SideColumns& columns;
  const std::vector<std::string>& key;
  const hashing::RowHasher& hasher;
  const std::shared_ptr<arrow::Schema>& key_only_schema;
  const std::vector<std::shared_ptr<arrow::DataType>>& key_types;
};

// Reads the input once: keeps the rows whose key is in `members` (under `schema`, in input
// order) and captures the first row of every key still in `pending`, removing it from the set.
TableResult<MaterializeOut> materialize_side(const TableInput& input,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const MemberSide& side,
                                             const key_pass::KeySet& members,
                                             key_pass::KeySet& pending);

struct RowMembers {
  std::shared_ptr<arrow::RecordBatch> rows_removed;
  std::shared_ptr<arrow::RecordBatch> rows_added;
  std::shared_ptr<arrow::RecordBatch> duplicate_keys;
};

// The three row members of the sequential path: the left input read for removed rows and
// duplicate captures, then the right input for added rows and the duplicates not seen on the
// left.
TableResult<RowMembers> materialize_row_members(const TableInput& left, const TableInput& right,
                                                const plan::DiffPlan& plan,
                                                const key_pass::Classified& classified);

// The duplicate_keys batch from both captures (consumed, left first) and the duplicate counts
// (a count past the largest Int64 is stored as the largest Int64).
TableResult<std::shared_ptr<arrow::RecordBatch>> build_duplicate_keys(
    const std::shared_ptr<arrow::Schema>& dup_key_schema, DupCapture left, DupCapture right,
    const key_pass::DuplicateMap& duplicates);

}  // namespace telva_arrow::members
