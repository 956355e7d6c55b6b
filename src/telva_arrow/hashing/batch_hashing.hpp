// Per-batch hashing: the key hash and row hash of every row of a batch, the key hashes alone,
// and the decoding of dictionary columns that precedes hashing.
//
// Hashing is the engine's inner loop, called from many worker threads at once. A batch is hashed
// column by column over an array of per-row SipHash states, in chunks of rows small enough to
// stay in cache: each column's type is dispatched once per chunk and its cells are fed by a typed
// loop over the Arrow buffers, with no allocation, virtual call or Scalar per cell. The byte
// stream each row's state consumes is exactly the domain byte followed by the row's cells in
// column order, so the hashes are those of feeding one row at a time. Where the CPU has vector
// instructions the states advance several rows at a time (lane_hashing.hpp).
#pragma once

#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/lane_hashing.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/hashing/side_columns.hpp"

namespace telva_arrow::hashing {

// One row's key hash, row hash, and whether a key cell is null through its column's own
// validity (a key column of the Arrow type Null has none and never sets the flag, although its
// cells encode as null).
struct RowTriple {
  u128 key_hash = 0;
  u128 row_hash = 0;
  bool key_has_null = false;
  friend bool operator==(const RowTriple&, const RowTriple&) = default;
};

// A dictionary column decoded to its value type (repeatedly, for nested dictionaries), an
// extension column as its storage; any other column shared as it is. A decoding failure is
// `Read` with Arrow's error text.
TableResult<std::shared_ptr<arrow::Array>> decoded(const std::shared_ptr<arrow::Array>& column);

// The decoded column at each position, in the order of the positions.
TableResult<std::vector<std::shared_ptr<arrow::Array>>> prepared_columns(
    const std::vector<std::shared_ptr<arrow::Array>>& columns,
    const std::vector<std::size_t>& positions);

// One triple per row, in row order: domain 0x01 and the key cells (key order), domain 0x02 and
// the value cells (value-list order). The names only label errors, one per position: a count
// that differs from the positions' is a broken invariant.
TableResult<std::vector<RowTriple>> hash_batch_row_pairs(const arrow::RecordBatch& batch,
                                                         const SideColumns& columns,
                                                         const std::vector<std::string>& key,
                                                         const std::vector<std::string>& values,
                                                         const RowHasher& hasher);

// The key hash of every row, in row order; the same as hash_batch_row_pairs gives.
TableResult<std::vector<u128>> hash_batch_keys(const arrow::RecordBatch& batch,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key,
                                               const RowHasher& hasher);

// hash_batch_row_pairs into `out`, resized to the batch: a worker that keeps `out` across its
// batches faults its pages in once, not once per batch.
TableStatus hash_batch_row_pairs_into(const arrow::RecordBatch& batch, const SideColumns& columns,
                                      const std::vector<std::string>& key,
                                      const std::vector<std::string>& values,
                                      const RowHasher& hasher, std::vector<RowTriple>& out);

// The two above computed by a given kernel, which this CPU must support; the two above use
// `lanes::best_kernel()`. Every kernel gives the same hashes (tests and benchmarks compare them).
TableResult<std::vector<RowTriple>> hash_batch_row_pairs(const arrow::RecordBatch& batch,
                                                         const SideColumns& columns,
                                                         const std::vector<std::string>& key,
                                                         const std::vector<std::string>& values,
                                                         const RowHasher& hasher,
                                                         lanes::HashKernel kernel);
TableResult<std::vector<u128>> hash_batch_keys(const arrow::RecordBatch& batch,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key,
                                               const RowHasher& hasher, lanes::HashKernel kernel);

// Column `column_index` of every batch, decoded and concatenated in batch order. An empty list
// is `Read` (the concatenation refuses it).
TableResult<std::shared_ptr<arrow::Array>> concat_decoded_column(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::size_t column_index);

}  // namespace telva_arrow::hashing
