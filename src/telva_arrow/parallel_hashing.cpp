/*
 * Hashes the rows of one side on several threads and gathers the key and row hashes into
 * partitions. The calling thread alone reads the input: it sends the prefix batches and then the
 * reader's batches through a queue, each with the number of its first row. Workers hash a batch,
 * show it to the visitor, and add its pairs to shared buckets, each guarded by its own mutex.
 * After all workers are joined, the calling thread moves the buckets and the set of null-bearing
 * keys into the result.
 */
#include "telva_arrow/parallel_hashing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "telva_arrow/bounded_queue.hpp"
#include "telva_arrow/routed.hpp"
#include "telva_arrow/scoped_threads.hpp"
#include "telva_core/check.hpp"

namespace telva_arrow::row_diff {
namespace {

struct BatchMessage {
  std::uint64_t first_row = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
};

using Queue = pool::BoundedQueue<BatchMessage>;

// What the workers of one pass share; owned by the calling thread for the pass.
struct PassState {
  // The buckets are created in place at their final number. A Bucket holds a mutex and cannot be
  // moved, so this vector must never have to grow.
  explicit PassState(std::uint32_t partitions) : buckets(partitions) {}

  struct Bucket {
    std::mutex mutex;
    std::vector<KeyRowHash> pairs;
  };
  std::vector<Bucket> buckets;
  std::mutex null_mutex;
  std::unordered_set<u128, U128Hash> null_keys;
};

// Borrowed views of the caller's arguments, shared read-only by all workers; they must stay alive
// until the workers are joined.
struct PassInputs {
  const SideColumns& columns;
  const RowDiffContext& ctx;
  std::uint32_t partitions;
  const BatchVisitor& visit;
  bool collect;
};

// Runs until the queue has no more messages or a step fails. The visitor is called from several
// workers at once and in no fixed batch order, so it must cope with concurrent calls and use
// first_row to place a batch.
TableStatus hash_worker(Queue::Receiver& receiver, const PassInputs& in, PassState& state) {
  const std::uint32_t partitions = in.partitions;
  const KeyPartition partition_of(partitions);
  // Rows are staged per partition and appended with one bucket lock per batch and partition.
  std::vector<std::vector<KeyRowHash>> staging(in.collect ? partitions : 0);
  std::unordered_set<u128, U128Hash> null_keys;
  while (std::optional<BatchMessage> message = receiver.recv()) {
    const arrow::RecordBatch& batch = *message->batch;
    TELVA_ASSIGN_OR_RETURN(
        const std::vector<RowTriple> triples,
        hash_batch_row_pairs(batch, in.columns, in.ctx.key, in.ctx.value_columns, in.ctx.hasher));
    TELVA_RETURN_NOT_OK(in.visit(message->first_row, message->batch, triples));
    for (const RowTriple& triple : triples) {
      // Null-bearing keys are noted even when pairs are not collected. Such a row is also staged
      // like any other when they are.
      if (triple.key_has_null) null_keys.insert(triple.key_hash);
      if (in.collect) {
        staging[partition_of(triple.key_hash)].push_back(
            KeyRowHash{triple.key_hash, triple.row_hash});
      }
    }
    // Without collection staging has no entries, so this loop does nothing and no bucket lock is
    // taken. Pairs from different batches land in a bucket in whatever order the workers reach it,
    // so its order can differ between runs.
    for (std::uint32_t p = 0; p < staging.size(); ++p) {
      std::vector<KeyRowHash>& staged = staging[p];
      if (staged.empty()) continue;
      PassState::Bucket& bucket = state.buckets[p];
      {
        std::lock_guard lock(bucket.mutex);
        bucket.pairs.insert(bucket.pairs.end(), staged.begin(), staged.end());
      }
      // Clearing keeps the vector's capacity for the next batch and prevents these pairs from
      // being appended twice.
      staged.clear();
    }
  }
  // Each worker merges its own set once, at the end, so the shared lock is not taken per row. A
  // key hash already found by another worker is kept once.
  if (!null_keys.empty()) {
    std::lock_guard lock(state.null_mutex);
    state.null_keys.merge(null_keys);
  }
  return {};
}

}  // namespace

// One partition per thread, within limits: 0 threads give 1 partition, and counts above
// MAX_PARTITIONS give MAX_PARTITIONS.
std::uint32_t partition_count(std::uint64_t threads) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(threads, 1, MAX_PARTITIONS));
}

TableResult<HashedSide> hash_side_parallel(std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
                                           std::unique_ptr<arrow::RecordBatchReader> rest,
                                           const SideColumns& columns, const RowDiffContext& ctx,
                                           std::uint32_t partitions, const BatchVisitor& visit,
                                           bool collect) {
  TELVA_CHECK(partitions >= 1, "a hashing pass has at least one partition");
  TELVA_CHECK(ctx.threads >= 1, "a hashing pass has at least one worker");
  const PassInputs in{columns, ctx, partitions, visit, collect};
  PassState state(partitions);
  Queue queue(ctx.threads);
  Queue::Sender sender = queue.sender();
  std::optional<TableDiffError> read_failure;
  {
    Queue::Receiver receiver = queue.receiver();
    // Declared after everything the workers borrow, so it is joined before they go away.
    pool::ScopedThreads workers([&queue] { queue.abandon(); });
    for (std::uint64_t i = 0; i < ctx.threads; ++i) {
      workers.spawn([rx = receiver.clone(), &in, &state]() mutable -> TableStatus {
        return hash_worker(rx, in, state);
      });
    }
    // From here a send fails as soon as every worker has ended.
    receiver.reset();

    std::uint64_t first_row = 0;
    bool sending = true;
    for (auto& batch : prefix) {
      // The row count is read before the batch is moved into the message, because the pointer is
      // null afterwards. Batches of 100 and 50 rows get first rows 0 and 100, and the next one
      // starts at 150.
      const auto rows = static_cast<std::uint64_t>(batch->num_rows());
      // A refused send is not an error in itself: the loop stops, the reader is not touched, and
      // the join below reports why the workers ended.
      if (!sender.send(BatchMessage{first_row, std::move(batch)})) {
        sending = false;
        break;
      }
      first_row += rows;
    }
    prefix.clear();
    while (sending && rest != nullptr) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status status = rest->ReadNext(&batch);
      if (!status.ok()) {
        // The failure is kept rather than returned, so the batches already sent are still
        // processed and the workers end normally.
        read_failure = TableDiffError::from_arrow(status);
        break;
      }
      if (batch == nullptr) break;
      const auto rows = static_cast<std::uint64_t>(batch->num_rows());
      if (!sender.send(BatchMessage{first_row, std::move(batch)})) break;
      first_row += rows;
    }
    rest.reset();
    sender.reset();  // the workers drain the queue and end

    const TableStatus joined = workers.join();
    // A worker's error takes precedence over a read failure when both occurred.
    if (!joined.ok()) return telva_core::fail(joined.error());
  }
  if (read_failure) return telva_core::fail(std::move(*read_failure));

  HashedSide out;
  out.buckets.reserve(partitions);
  // No lock is needed, since the workers have ended. Bucket p of the result is partition p, and
  // there are `partitions` buckets even if all are empty.
  for (auto& bucket : state.buckets) out.buckets.push_back(std::move(bucket.pairs));
  out.null_keys = std::move(state.null_keys);
  return out;
}

}  // namespace telva_arrow::row_diff
