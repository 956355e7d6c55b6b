// Writes held batches that the memory budget lets go to a spool file of their own, on a thread of
// its own when the diff has more than one, so that the reading thread keeps reading while a large
// share of an input is written out. The batches stay owned here until the write is collected and
// are released on the collecting thread, and the file is opened and every batch prepared for it
// (`SpoolWriter::prepare`) on the starting thread: a producer's release callback, and the
// serialization, comparison or display of a type defined in Python, may need what only those
// threads hold (the binding's diff worker holds the interpreter). The writing thread only writes.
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
  // of the budget. The previous write must have been collected. A failure to open the file or to
  // prepare a slice is the write's, met at `collect`.
  void start(const std::shared_ptr<arrow::Schema>& schema,
             std::vector<std::shared_ptr<arrow::RecordBatch>> slices, std::uint64_t bytes);

  // Whether a write was started and not collected yet.
  bool busy() const noexcept { return busy_; }

  // Whether the write started has ended; never waits.
  bool done() const noexcept { return !background_ || finished_.load(std::memory_order_acquire); }

  // Waits for the write started, releases its slices on this thread and hands over the file.
  TableResult<SpooledHeld> collect();

 private:
  // Opens the file and prepares every slice for it.
  TableStatus prepare(const std::shared_ptr<arrow::Schema>& schema);
  TableStatus write();

  bool background_;
  bool busy_ = false;
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices_;
  std::uint64_t bytes_ = 0;
  spool::OpenedSpool opened_;
  std::vector<spool::PreparedBatch> prepared_;
  TableStatus written_;
  std::atomic<bool> finished_{false};
  // Set when the spooler is dropped with a write in flight: the rest is not written.
  std::atomic<bool> stop_{false};
  // Declared last, so that its thread is joined before what it writes from and to is dropped.
  std::unique_ptr<pool::WorkerScope> thread_;
};

}  // namespace telva_arrow::intake
