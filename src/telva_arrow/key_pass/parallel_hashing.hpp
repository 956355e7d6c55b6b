// The parallel hashing pass: one input side hashed by a pool of T workers that the calling thread
// (the diff worker) feeds through a bounded queue, the (key hash, row hash) pairs grouped into P
// hash partitions, and the key hashes of rows with a null key component collected. Both passes of
// the partitioned key pass run on it: the left pass collects the pairs, the right pass collects
// nothing and hands every hashed batch to a visitor (the right-side fusion).
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/run_records.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::key_pass {

// The most hash partitions of the partitioned path, whatever the thread count.
inline constexpr std::uint64_t kMaxPartitions = 64;

// P for a thread count: min(T, kMaxPartitions), at least 1. A key hash k belongs to partition
// k mod P (`KeyPartition`) everywhere on the partitioned path.
std::uint32_t partition_count(std::uint64_t threads) noexcept;

// Called by every worker of a pass, concurrently, once per batch: the global index of the batch's
// first row within its side, the batch, and its rows' triples in row order. Its first error ends
// the worker (and with it the pass).
using BatchVisitor =
    std::function<TableStatus(std::uint64_t first_row, const std::shared_ptr<arrow::RecordBatch>&,
                              std::span<const hashing::RowTriple>)>;

// A side hashed by partition.
struct HashedSide {
  // P lists of (key hash, row hash), partition p holding the pairs whose key hash is p mod P, in
  // an unspecified order; all empty when the pass did not collect.
  std::vector<std::vector<KeyRowHash>> buckets;
  // Key hashes of the rows whose key has a null component.
  std::unordered_set<u128, U128Hash> null_keys;
};

// Hashes one side's prefix batches, then the rest of `rest`, on plan.threads() workers (the queue
// holds as many batches). The first failing worker in start order wins; a read error of `rest`
// counts only when no worker failed. A failed worker stops neither the others nor the reading; when
// every worker has stopped, reading stops silently. `rest` may be null (nothing after the prefix).
TableResult<HashedSide> hash_side_parallel(std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
                                           std::unique_ptr<arrow::RecordBatchReader> rest,
                                           Side side, const plan::DiffPlan& plan,
                                           std::uint32_t partitions, const BatchVisitor& visit,
                                           bool collect);

}  // namespace telva_arrow::key_pass
