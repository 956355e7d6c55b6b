#include "telva_arrow/hashing/parallel_hashing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "telva_arrow/pool/bounded_queue.hpp"
#include "telva_arrow/pool/scoped_threads.hpp"
#include "telva_arrow/spool/routed.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::hashing {
namespace {

struct BatchMessage {
  std::uint64_t first_row = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
};

using Queue = pool::BoundedQueue<BatchMessage>;

// What the workers of one pass share; owned by the calling thread for the pass. Each worker
// collects its pairs per partition on its own, without a lock, and leaves them in its slot when it
// ends; the slots are joined per partition after the pass, one thread per partition. (Appending to
// shared buckets under a lock per batch made the workers of a large left side queue on the locks
// while a bucket grew.)
struct PassState {
  PassState(std::uint64_t workers, std::uint32_t partitions)
      : collected(workers, std::vector<std::vector<KeyRowHash>>(partitions)) {}

  // [worker][partition]: the pairs each worker collected.
  std::vector<std::vector<std::vector<KeyRowHash>>> collected;
  std::mutex null_mutex;
  std::unordered_set<u128, U128Hash> null_keys;
};

struct PassInputs {
  const SideColumns& columns;
  const RowDiffContext& ctx;
  std::uint32_t partitions;
  const BatchVisitor& visit;
  bool collect;
};

TableStatus hash_worker(Queue::Receiver& receiver, const PassInputs& in, PassState& state,
                        std::size_t worker) {
  const std::uint32_t partitions = in.partitions;
  const spool::KeyPartition partition_of(partitions);
  // Rows are collected per partition; the lists are handed over when the worker ends well.
  std::vector<std::vector<KeyRowHash>> staging(in.collect ? partitions : 0);
  std::unordered_set<u128, U128Hash> null_keys;
  while (std::optional<BatchMessage> message = receiver.recv()) {
    const arrow::RecordBatch& batch = *message->batch;
    TELVA_ASSIGN_OR_RETURN(
        const std::vector<RowTriple> triples,
        hash_batch_row_pairs(batch, in.columns, in.ctx.key, in.ctx.value_columns, in.ctx.hasher));
    TELVA_RETURN_NOT_OK(in.visit(message->first_row, message->batch, triples));
    for (const RowTriple& triple : triples) {
      if (triple.key_has_null) null_keys.insert(triple.key_hash);
      if (in.collect) {
        staging[partition_of(triple.key_hash)].push_back(
            KeyRowHash{triple.key_hash, triple.row_hash});
      }
    }
  }
  state.collected[worker] = std::move(staging);
  if (!null_keys.empty()) {
    std::lock_guard lock(state.null_mutex);
    state.null_keys.merge(null_keys);
  }
  return {};
}

}  // namespace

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
  PassState state(ctx.threads, partitions);
  Queue queue(ctx.threads);
  Queue::Sender sender = queue.sender();
  std::optional<TableDiffError> read_failure;
  {
    Queue::Receiver receiver = queue.receiver();
    // Declared after everything the workers borrow, so it is joined before they go away.
    pool::ScopedThreads workers([&queue] { queue.abandon(); });
    for (std::uint64_t i = 0; i < ctx.threads; ++i) {
      workers.spawn([rx = receiver.clone(), &in, &state, i]() mutable -> TableStatus {
        return hash_worker(rx, in, state, i);
      });
    }
    // From here a send fails as soon as every worker has ended.
    receiver.reset();

    std::uint64_t first_row = 0;
    bool sending = true;
    for (auto& batch : prefix) {
      const auto rows = static_cast<std::uint64_t>(batch->num_rows());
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
    if (!joined.ok()) return telva_base::fail(joined.error());
  }
  if (read_failure) return telva_base::fail(std::move(*read_failure));

  HashedSide out;
  out.buckets.resize(partitions);
  if (collect) {
    TELVA_RETURN_NOT_OK(pool::run_each(partitions, [&](std::size_t p) -> TableStatus {
      // The longest list becomes the bucket, so only the others are copied.
      std::size_t total = 0;
      std::size_t longest = 0;
      for (std::size_t w = 0; w < state.collected.size(); ++w) {
        total += state.collected[w][p].size();
        if (state.collected[w][p].size() > state.collected[longest][p].size()) longest = w;
      }
      std::vector<KeyRowHash>& bucket = out.buckets[p];
      bucket = std::move(state.collected[longest][p]);
      bucket.reserve(total);
      for (auto& lists : state.collected) {
        bucket.insert(bucket.end(), lists[p].begin(), lists[p].end());
        lists[p] = {};
      }
      return {};
    }));
  }
  out.null_keys = std::move(state.null_keys);
  return out;
}

}  // namespace telva_arrow::hashing
