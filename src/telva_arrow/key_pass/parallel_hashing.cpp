#include "telva_arrow/key_pass/parallel_hashing.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "telva_arrow/common/mapped_array.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/routed.hpp"
#include "telva_base/bounded_queue.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace {

struct BatchMessage {
  std::uint64_t first_row = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
};

using Queue = telva_base::BoundedQueue<BatchMessage>;

// One worker's pairs, batch after batch, each batch's pairs grouped by partition, in one mapped
// array: no list grows by doubling, and the join below hands each batch's pages back as soon as
// every partition has taken its share, so the pairs are never held twice.
struct WorkerPairs {
  common::MappedArray<KeyRowHash> pairs;
  // P + 1 positions per batch: the batch's pairs of partition p are
  // pairs[starts[b * (P + 1) + p] .. starts[b * (P + 1) + p + 1]).
  std::vector<std::uint64_t> starts;
};

// What the workers of one pass share; owned by the calling thread for the pass. Each worker
// collects its pairs on its own, without a lock, and leaves them in its slot when it ends; the
// slots are joined per partition after the pass, one thread per partition, so that the workers of
// a large side never queue on a lock while a shared bucket grows.
struct PassState {
  explicit PassState(std::uint64_t workers) : collected(workers) {}

  std::vector<WorkerPairs> collected;
  std::mutex null_mutex;
  std::unordered_set<u128, U128Hash> null_keys;
};

struct PassInputs {
  const hashing::SideColumns& columns;
  const plan::DiffPlan& plan;
  std::uint32_t partitions;
  const BatchVisitor& visit;
  bool collect;
};

// Appends one batch's pairs to the worker's array, grouped by partition (a counting sort of the
// batch's rows; `partition_of_row` is scratch kept across batches).
void collect_batch(std::span<const hashing::RowTriple> triples,
                   const spool::KeyPartition& partition_of, std::uint32_t partitions,
                   WorkerPairs& out, std::vector<std::uint32_t>& partition_of_row) {
  const std::size_t first = out.pairs.size();
  const std::size_t at = out.starts.size();
  out.starts.resize(at + partitions + 1, 0);
  std::uint64_t* starts = out.starts.data() + at;
  partition_of_row.resize(triples.size());
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const std::uint32_t p = partition_of(triples[i].key_hash);
    partition_of_row[i] = p;
    ++starts[p + 1];
  }
  starts[0] = first;
  for (std::uint32_t p = 1; p <= partitions; ++p) starts[p] += starts[p - 1];
  out.pairs.extend(triples.size());
  KeyRowHash* pairs = out.pairs.data();
  // starts[p] moves to the end of partition p's pairs and back below.
  for (std::size_t i = 0; i < triples.size(); ++i) {
    pairs[starts[partition_of_row[i]]++] = KeyRowHash{triples[i].key_hash, triples[i].row_hash};
  }
  for (std::uint32_t p = partitions; p > 0; --p) starts[p] = starts[p - 1];
  starts[0] = first;
}

TableStatus hash_worker(Queue::Receiver& receiver, const PassInputs& in, PassState& state,
                        std::size_t worker) {
  const std::uint32_t partitions = in.partitions;
  const spool::KeyPartition partition_of(partitions);
  // Buffers sized to a batch, kept across the worker's batches: their pages are faulted in once.
  std::vector<hashing::RowTriple> triples;
  std::vector<std::uint32_t> partition_of_row;
  // Rows are collected here; the pairs are handed over when the worker ends well.
  WorkerPairs collected;
  std::unordered_set<u128, U128Hash> null_keys;
  while (std::optional<BatchMessage> message = receiver.recv()) {
    const arrow::RecordBatch& batch = *message->batch;
    TELVA_RETURN_NOT_OK(hashing::hash_batch_row_pairs_into(
        batch, in.columns, in.plan.key_names(), in.plan.value_names(), in.plan.hasher(), triples));
    TELVA_RETURN_NOT_OK(in.visit(message->first_row, message->batch, triples));
    for (const hashing::RowTriple& triple : triples) {
      if (triple.key_has_null) null_keys.insert(triple.key_hash);
    }
    if (in.collect) collect_batch(triples, partition_of, partitions, collected, partition_of_row);
  }
  state.collected[worker] = std::move(collected);
  if (!null_keys.empty()) {
    std::lock_guard lock(state.null_mutex);
    state.null_keys.merge(null_keys);
  }
  return {};
}

// The workers' pairs joined into one bucket per partition, thread p filling bucket p (reserved
// exactly) from every worker's batches in the same order. A batch's pages are handed back by the
// last partition to take from it, so the buckets grow as the workers' arrays shrink.
TableStatus join_buckets(std::vector<WorkerPairs>& collected, std::uint32_t partitions,
                         std::vector<std::vector<KeyRowHash>>& buckets) {
  const std::size_t stride = std::size_t{partitions} + 1;
  std::vector<std::unique_ptr<std::atomic<std::uint32_t>[]>> taken(collected.size());
  for (std::size_t w = 0; w < collected.size(); ++w) {
    taken[w] = std::make_unique<std::atomic<std::uint32_t>[]>(collected[w].starts.size() / stride);
  }
  TELVA_RETURN_NOT_OK(pool::run_each(partitions, [&](std::size_t p) -> TableStatus {
    std::size_t total = 0;
    for (const WorkerPairs& worker : collected) {
      for (std::size_t at = 0; at < worker.starts.size(); at += stride) {
        total += worker.starts[at + p + 1] - worker.starts[at + p];
      }
    }
    std::vector<KeyRowHash>& bucket = buckets[p];
    bucket.reserve(total);
    common::advise_huge_pages(bucket.data(), total * sizeof(KeyRowHash));
    for (std::size_t w = 0; w < collected.size(); ++w) {
      WorkerPairs& worker = collected[w];
      const KeyRowHash* pairs = worker.pairs.data();
      for (std::size_t at = 0, b = 0; at < worker.starts.size(); at += stride, ++b) {
        bucket.insert(bucket.end(), pairs + worker.starts[at + p],
                      pairs + worker.starts[at + p + 1]);
        if (taken[w][b].fetch_add(1, std::memory_order_acq_rel) + 1 == partitions) {
          worker.pairs.release(worker.starts[at], worker.starts[at + partitions]);
        }
      }
    }
    return {};
  }));
  for (WorkerPairs& worker : collected) worker = WorkerPairs{};
  return {};
}

}  // namespace

std::uint32_t partition_count(std::uint64_t threads) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(threads, 1, kMaxPartitions));
}

TableResult<HashedSide> hash_side_parallel(std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
                                           std::unique_ptr<arrow::RecordBatchReader> rest,
                                           Side side, const plan::DiffPlan& plan,
                                           std::uint32_t partitions, const BatchVisitor& visit,
                                           bool collect) {
  TELVA_CHECK(partitions >= 1, "a hashing pass has at least one partition");
  const std::uint64_t threads = plan.threads();
  TELVA_CHECK(threads >= 1, "a hashing pass has at least one worker");
  const PassInputs in{plan.columns(side), plan, partitions, visit, collect};
  PassState state(threads);
  Queue queue(threads);
  Queue::Sender sender = queue.sender();
  std::optional<TableDiffError> read_failure;
  {
    Queue::Receiver receiver = queue.receiver();
    // Declared after everything the workers borrow, so it is joined before they go away.
    pool::WorkerScope workers([&queue] { queue.abandon(); });
    for (std::uint64_t i = 0; i < threads; ++i) {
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
  if (collect) TELVA_RETURN_NOT_OK(join_buckets(state.collected, partitions, out.buckets));
  out.null_keys = std::move(state.null_keys);
  return out;
}

}  // namespace telva_arrow::key_pass
