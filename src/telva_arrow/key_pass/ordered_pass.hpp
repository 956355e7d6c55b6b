// The ordered parallel pass over one input: a producer thread reads and numbers the batches, T
// workers hash every row's key and run a per-batch `work`, and the calling thread hands each
// batch with its key hashes and its `work` result to `consume` strictly in input order. Whatever
// T is and however the threads are scheduled, `consume` sees the batches in the order the input
// yields them, so everything it builds is the same at every thread count.
//
// Threads: the producer and T workers, started in that order in one `WorkerScope` and joined in
// that order on every path out. The batch queue (producer to workers) and the result queue
// (producer and workers to the calling thread) hold T messages each; a shared `stop` flag, set
// only by the calling thread, makes the producer stop reading and the workers drain.
//
// Failures and which one is reported:
// - an error of the producer (a read error, as `Read`) or of a worker (key hashing, `work`) is a
//   result message; the first error to reach the calling thread wins, and an error of `consume`
//   counts at the moment it occurs. After it, `stop` is set, unconsumed results are dropped and
//   the result queue is drained (errors taken then are dropped) until every thread has ended.
// - an exception escaping the producer or a worker is kept by the thread scope as its panic and
//   reported at the join as `WorkerPanic`, only when no error was recorded; the producer is
//   joined first, then the workers in start order, and the first panic in that order wins.
//   The failing thread also posts a notice on the result queue on its way out, so that the pass
//   stops at once: without it, the batch the thread held would never be delivered, consumption
//   would wait for it forever, and the producer would read the rest of the input into a reorder
//   map that only grows. The notice sets `stop` like an error but records none, so which failure
//   is reported does not change.
#pragma once

#include <arrow/record_batch.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/pool/worker_panic.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_base/bounded_queue.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace ordered_internal {

struct NumberedBatch {
  std::uint64_t seq = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
};

template <class R>
struct HashedBatch {
  std::uint64_t seq = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<u128> keys;
  R result;
};

// A thread of the pass is leaving through an escaped exception; its panic is reported at the join.
struct ThreadFailed {};

template <class R>
using ResultMessage = std::variant<HashedBatch<R>, TableDiffError, ThreadFailed>;

}  // namespace ordered_internal

// `work(const std::shared_ptr<arrow::RecordBatch>&, std::span<const u128>)` returns
// TableResult<R>; it runs on the workers, several calls at once, and may only read shared data.
// `consume(batch, keys, R)` (a shared_ptr<RecordBatch>, a std::vector<u128> and an R, all by value)
// returns TableStatus; it runs on the calling thread once per batch in input order and alone may
// change the caller's outputs. `threads` (at least 1) is the worker count and each queue's
// capacity. The input is opened once, afresh; an open failure is returned before any thread starts.
template <class R, class Work, class Consume>
TableStatus for_each_batch_key_hashed_parallel(const TableInput& input, std::uint64_t threads,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key_names,
                                               const hashing::RowHasher& hasher, const Work& work,
                                               Consume&& consume) {
  using namespace ordered_internal;
  using BatchQueue = telva_base::BoundedQueue<ordered_internal::NumberedBatch>;
  using ResultQueue = telva_base::BoundedQueue<ordered_internal::ResultMessage<R>>;
  TELVA_CHECK(threads >= 1, "an ordered pass has at least one worker");

  TELVA_ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchReader> reader, input.open());

  BatchQueue batches(threads);
  ResultQueue results(threads);
  std::atomic<bool> stop{false};
  typename ResultQueue::Receiver result_rx = results.receiver();
  std::optional<TableDiffError> first_error;
  bool thread_failed = false;
  {
    typename BatchQueue::Sender batch_tx = batches.sender();
    typename BatchQueue::Receiver batch_rx = batches.receiver();
    typename ResultQueue::Sender result_tx = results.sender();
    // Declared after everything the threads borrow, so that it is joined before they go away.
    pool::WorkerScope pool([&batches, &results] {
      batches.abandon();
      results.abandon();
    });

    pool.spawn([reader = std::move(reader), tx = std::move(batch_tx), out = result_tx.clone(),
                &stop]() mutable -> TableStatus {
      try {
        for (std::uint64_t seq = 0;; ++seq) {
          std::shared_ptr<arrow::RecordBatch> batch;
          const arrow::Status status = reader->ReadNext(&batch);
          if (status.ok() && batch == nullptr) break;
          if (stop.load(std::memory_order_acquire)) break;
          if (!status.ok()) {
            out.send(ordered_internal::ResultMessage<R>(std::in_place_index<1>,
                                                        TableDiffError::from_arrow(status)));
            break;
          }
          if (!tx.send(ordered_internal::NumberedBatch{seq, std::move(batch)}))
            break;  // every worker has ended
        }
        return {};
      } catch (...) {
        out.send(ordered_internal::ResultMessage<R>(std::in_place_index<2>));
        throw;
      }
    });
    for (std::uint64_t w = 0; w < threads; ++w) {
      pool.spawn([in = batch_rx.clone(), out = result_tx.clone(), &stop, &key_positions, &key_names,
                  &hasher, &work]() mutable -> TableStatus {
        try {
          while (std::optional<ordered_internal::NumberedBatch> message = in.recv()) {
            if (stop.load(std::memory_order_acquire)) continue;  // only drain once stopping
            auto keys = hashing::hash_batch_keys(*message->batch, key_positions, key_names, hasher);
            if (!keys.ok()) {
              out.send(ordered_internal::ResultMessage<R>(std::in_place_index<1>,
                                                          std::move(keys).error()));
              return {};
            }
            TableResult<R> result = work(message->batch, std::span<const u128>(*keys));
            if (!result.ok()) {
              out.send(ordered_internal::ResultMessage<R>(std::in_place_index<1>,
                                                          std::move(result).error()));
              return {};
            }
            if (!out.send(ordered_internal::ResultMessage<R>(
                    std::in_place_index<0>, ordered_internal::HashedBatch<R>{
                                                message->seq, std::move(message->batch),
                                                std::move(*keys), std::move(result).value()}))) {
              return {};
            }
          }
          return {};
        } catch (...) {
          out.send(ordered_internal::ResultMessage<R>(std::in_place_index<2>));
          throw;
        }
      });
    }
    // From here the result queue closes once the producer and every worker have ended, and the
    // producer's sends fail once every worker has.
    batch_rx.reset();
    result_tx.reset();

    std::map<std::uint64_t, ordered_internal::HashedBatch<R>> reorder;
    std::uint64_t next_seq = 0;
    while (!first_error && !thread_failed) {
      std::optional<ordered_internal::ResultMessage<R>> message = result_rx.recv();
      if (!message) break;
      if (message->index() == 1) {
        first_error = std::move(std::get<1>(*message));
        break;
      }
      if (message->index() == 2) {
        thread_failed = true;
        break;
      }
      ordered_internal::HashedBatch<R>& hashed = std::get<0>(*message);
      const std::uint64_t seq = hashed.seq;
      reorder.emplace(seq, std::move(hashed));
      for (auto next = reorder.find(next_seq); next != reorder.end();
           next = reorder.find(next_seq)) {
        ordered_internal::HashedBatch<R> ready = std::move(next->second);
        reorder.erase(next);
        ++next_seq;
        TableStatus consumed =
            consume(std::move(ready.batch), std::move(ready.keys), std::move(ready.result));
        if (!consumed.ok()) {
          first_error = std::move(consumed).error();
          break;
        }
      }
    }
    if (first_error || thread_failed) {
      stop.store(true, std::memory_order_release);
      reorder.clear();
      while (result_rx.recv()) {
      }
    }

    for (const pool::ThreadOutcome& outcome : pool.join_outcomes()) {
      if (first_error) break;
      if (outcome.panicked()) first_error = pool::worker_panic_error(outcome.panic);
    }
  }
  if (first_error) return telva_base::fail(std::move(*first_error));
  return {};
}

}  // namespace telva_arrow::key_pass
