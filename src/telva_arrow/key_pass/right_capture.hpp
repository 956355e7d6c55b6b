// The right side's rows captured by the partitioned key pass: the candidate rows of added and
// duplicated keys and the spill of the changed rows, handed from that pass to the partitioned
// member path so that the right input is not read again.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/spool/partition_spill.hpp"

namespace telva_arrow::key_pass {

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
  spool::SideSpill spill;
};

}  // namespace telva_arrow::key_pass
