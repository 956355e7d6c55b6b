// Writes batches into a spool file on a thread of its own, so that the write of one batch overlaps
// the import and validation of the next. The batch being written stays owned by the calling thread
// and is released there: a producer's release callback may need what only that thread holds (the
// binding's diff worker holds the interpreter).
#pragma once

#include <arrow/record_batch.h>

#include <memory>
#include <string_view>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_base/bounded_queue.hpp"

namespace telva_arrow::intake {

// What a failed write of an input's slices says it was doing, on either thread.
inline constexpr std::string_view kWriteVerb = "write table data to";

class BackgroundWriter {
 public:
  // Starts the writing thread over `writer`, which must outlive this object.
  explicit BackgroundWriter(spool::SpoolWriter& writer);
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Starts writing `batch`; the previous write must have been collected.
  void start(std::shared_ptr<arrow::RecordBatch> batch);

  // Waits for the write in flight, if any, and releases its batch on this thread.
  TableStatus collect();

  // Ends the thread once every write was collected; its failure, if it broke.
  TableStatus stop();

 private:
  // Declared first, so that the thread is joined before the batch it may be writing is released.
  std::shared_ptr<arrow::RecordBatch> writing_;
  telva_base::BoundedQueue<const arrow::RecordBatch*> jobs_{1};
  telva_base::BoundedQueue<TableStatus> results_{1};
  telva_base::BoundedQueue<const arrow::RecordBatch*>::Sender job_sender_;
  telva_base::BoundedQueue<TableStatus>::Receiver result_receiver_;
  pool::WorkerScope thread_;
};

}  // namespace telva_arrow::intake
