// The right side's rows captured by the partitioned key pass: the candidate rows of added and
// duplicated keys and the spill of the changed rows, handed from that pass to the partitioned
// member path so that the right input is not read again.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/classification.hpp"
#include "telva_arrow/error.hpp"
#include "telva_arrow/partition_spill.hpp"
#include "telva_arrow/row_members.hpp"
#include "telva_arrow/u128.hpp"

namespace telva_arrow::row_diff {

// The captured rows of one right batch (each batch yields at most one). Captured row i is the
// source batch's row positions[i]; `projected`, `positions` and `keys` keep every captured row for
// as long as the candidate exists (the duplicate capture needs them); compaction shrinks only
// `live` and `rows`.
struct Candidate {
  // The key columns (right key positions, key order) of every captured row, ascending.
  std::shared_ptr<arrow::RecordBatch> projected;
  // Each captured row's index in the source batch, ascending.
  std::vector<std::uint64_t> positions;
  // Each captured row's key hash.
  std::vector<u128> keys;
  // All columns of the captured rows still live; row j is captured row rows[j].
  std::shared_ptr<arrow::RecordBatch> live;
  // For each row of `live`, its index into positions / keys / projected; ascending.
  std::vector<std::uint64_t> rows;
  // The global row index of the source batch's first row.
  std::uint64_t first_row = 0;
};

struct RightCapture {
  // In no meaningful order; `materialize_candidates` sorts them.
  std::vector<Candidate> candidates;
  // The right rows of changed keys by partition, with their key hashes.
  SideSpill spill;
};

struct MaterializedCandidates {
  // Every right row of an added key, in right input order, under the right input's schema.
  std::shared_ptr<arrow::RecordBatch> rows_added;
  // The first right row of every key still pending, in right input order.
  DupCapture duplicates;
};

// rows_added and the right duplicate capture from the candidates (consumed), without reading the
// right input again. `key_types` and `key_only_schema` are those of the duplicate_keys member;
// the key columns are taken from each candidate's `projected` batch. Captured keys leave
// `pending`.
TableResult<MaterializedCandidates> materialize_candidates(
    std::vector<Candidate> candidates,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
    const std::shared_ptr<arrow::Schema>& key_only_schema,
    const std::shared_ptr<arrow::Schema>& right_schema, const KeySet& added, KeySet& pending);

}  // namespace telva_arrow::row_diff
