// Writes held batches that the memory budget lets go to a spool file of their own, on a thread of
// its own when the diff has more than one, so that the reading thread keeps reading while a large
// share of an input is written out. The batches stay owned here until the write is collected and
// are released on the collecting thread: a producer's release callback may need what only that
// thread holds (the binding's diff worker holds the interpreter).
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::intake {

// Held slices written to a spool file of their own: the file and the held bytes let go.
struct SpooledHeld {
  spool::SpoolFile file;
  std::uint64_t freed = 0;
};

class HeldSpooler {
 public:
  // `background`: write on a thread of this spooler's; otherwise `start` writes on the caller's.
  explicit HeldSpooler(bool background) noexcept : background_(background) {}
  HeldSpooler(const HeldSpooler&) = delete;
  HeldSpooler& operator=(const HeldSpooler&) = delete;
  ~HeldSpooler();

  // Starts writing `slices`, in order, to a new spool file of `schema`; they were held for `bytes`
  // of the budget. The previous write must have been collected.
  void start(const std::shared_ptr<arrow::Schema>& schema,
             std::vector<std::shared_ptr<arrow::RecordBatch>> slices, std::uint64_t bytes);

  // Whether a write was started and not collected yet.
  bool busy() const noexcept { return busy_; }

  // Whether the write started has ended; never waits.
  bool done() const noexcept { return !background_ || finished_.load(std::memory_order_acquire); }

  // Waits for the write started, releases its slices on this thread and hands over the file.
  TableResult<SpooledHeld> collect();

 private:
  TableStatus write();

  bool background_;
  bool busy_ = false;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices_;
  std::uint64_t bytes_ = 0;
  spool::SpoolFile file_;
  TableStatus written_;
  std::atomic<bool> finished_{false};
  // Set when the spooler is dropped with a write in flight: the rest is not written.
  std::atomic<bool> stop_{false};
  // Declared last, so that its thread is joined before what it writes from and to is dropped.
  std::unique_ptr<pool::WorkerScope> thread_;
};

}  // namespace telva_arrow::intake
