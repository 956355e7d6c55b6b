// The left re-read of the partitioned member path: the left input read a second time on the
// ordered parallel pass (ordered_pass.hpp), to pick out what the members need from the left rows
// once the keys are classified: the rows of removed keys, the first left row of each duplicated
// key, and the changed rows, whose value columns go to the left spill partitions with their key
// columns and global indices kept beside.
//
// The workers split each batch by key class and gather its changed rows' values per partition;
// the calling thread appends the results in input order. So every output is the same at every
// thread count, and for a given partition count so are the spill files and `row_indices`.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/plan/diff_plan.hpp"
#include "telva_arrow/spool/partition_spill.hpp"
#include "telva_arrow/spool/routed.hpp"

namespace telva_arrow::members {

// One batch split by key class. No row is in two lists; rows of unchanged keys are in none.
struct LeftRows {
  // Rows of removed keys, ascending.
  std::vector<std::uint32_t> removed_rows;
  // Rows of duplicated keys, ascending.
  std::vector<std::uint32_t> duplicate_rows;
  // Rows of changed keys routed by partition, with their values gathered under the spill schema.
  spool::Routed routed;
  // The batch's rows of removed keys (full left schema), and the key columns (key schema) of its
  // changed rows: filtered on the worker, appended in input order by the calling thread; none
  // when no row qualifies.
  common::BatchList removed;
  common::BatchList changed_keys;
};

// What the re-read reads; all borrowed for the call.
struct LeftRereadInputs {
  const TableInput& input;
  // The workers, the left key and value positions, the key names and types, the hash key.
  const plan::DiffPlan& plan;
  std::uint32_t partitions = 1;
  const key_pass::Classified& classified;
  // The keys of `classified.changed` as a set.
  const key_pass::KeySet& changed;
  // The key-only schema of the duplicate_keys member (key_only_schema).
  const std::shared_ptr<arrow::Schema>& key_only_schema;
  // The value columns at the left value positions, decoded (spill_schema).
  const std::shared_ptr<arrow::Schema>& spill_schema;
  // The left key fields in key order, types unchanged, no metadata.
  const std::shared_ptr<arrow::Schema>& key_schema;
};

// What the re-read fills, in left input order; owned by the caller, which discards it on error.
struct LeftRereadOutputs {
  // Left batches (full left schema) holding the rows of removed keys.
  common::BatchList removed_batches;
  // The first left row of each key still in `pending` when met; captured keys leave `pending`.
  DupCapture duplicates;
  key_pass::KeySet* pending = nullptr;
  // Opened by the caller with `partitions` partitions and the spill schema.
  spool::SpillSink* sink = nullptr;
  // Per partition, the global index (rank among the left changed rows in input order) of each
  // row written to it, in write order.
  std::vector<std::vector<std::uint32_t>> row_indices;
  // Left changed rows consumed so far.
  std::uint64_t changed_count = 0;
  // The key columns (key schema) of the left changed rows: row j of their concatenation is the
  // row with global index j.
  common::BatchList key_batches;
};

// Reads the left input once more on the plan's workers and fills `out` (whose `row_indices` must
// hold `partitions` empty lists).
TableStatus reread_left(const LeftRereadInputs& in, LeftRereadOutputs& out);

}  // namespace telva_arrow::members
