// One batch's selected rows grouped by hash partition, and the gather of their value columns into
// a batch under the spill schema.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"

namespace telva_arrow::spool {

// The partition of a key hash: the unsigned 128-bit remainder k mod P, computed with two 64-bit
// remainders (2^64 mod P is fixed per P), which the per-row loops can afford.
class KeyPartition {
 public:
  explicit KeyPartition(std::uint32_t partitions);
  std::uint32_t operator()(u128 key) const noexcept {
    const std::uint64_t high = high64(key) % partitions_;
    const std::uint64_t low = low64(key) % partitions_;
    return static_cast<std::uint32_t>((high * two_to_64_ + low) % partitions_);
  }
  std::uint32_t partitions() const noexcept { return static_cast<std::uint32_t>(partitions_); }

 private:
  std::uint64_t partitions_;
  std::uint64_t two_to_64_;  // 2^64 mod P
};

struct Routed {
  // Row indices into the source batch, grouped by partition, ascending within each partition.
  std::vector<std::uint32_t> rows;
  // Per entry of `rows`: the rank of that row among the batch's selected rows, from 0.
  std::vector<std::uint32_t> positions;
  // Per entry of `rows`: its key hash.
  std::vector<u128> keys;
  // P + 1 entries: partition p owns entries [offsets[p], offsets[p + 1]).
  std::vector<std::uint64_t> offsets;
  // One row per entry of `rows`, in the same order, under the spill schema; null until
  // `take_values`.
  std::shared_ptr<arrow::RecordBatch> values;

  // A stable counting sort of the selected rows by partition. `key_hashes` holds one hash per row
  // of the batch, `selected_rows` the selected row indices in ascending order; P >= 1. The callers
  // refuse batches of 2^32 rows or more before routing.
  static Routed route(std::span<const u128> key_hashes,
                      std::span<const std::uint32_t> selected_rows, std::uint32_t partitions);

  // Fills `values`: the columns of `batch` at `value_positions`, gathered at `rows` and conformed
  // to `spill_schema` (dictionaries decoded, views turned into their large types). Does nothing
  // when no row is routed. Arrow failures are `Read`.
  TableStatus take_values(const arrow::RecordBatch& batch,
                          std::span<const std::size_t> value_positions,
                          const std::shared_ptr<arrow::Schema>& spill_schema);
};

}  // namespace telva_arrow::spool
