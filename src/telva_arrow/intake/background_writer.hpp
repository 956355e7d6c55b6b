// Writes batches into a spool file on a thread of its own, so that the write of one batch overlaps
// the import and validation of the next. The batch being written stays owned by the calling thread
// and is released there, and the calling thread prepares each batch for the file itself
// (`SpoolWriter::prepare`): that step may release an input's memory (a dictionary the file's memo
// lets go) or display a column's type in an error, and a producer's release callback or a type
// defined in Python may need what only the calling thread holds (the binding's diff worker holds
// the interpreter). The writing thread only writes prepared batches, and its errors are texts
// built from the operating system's and the IPC format's own words.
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

  // Prepares `batch` on this thread and starts writing it; the previous write must have been
  // collected. A failure to prepare it is returned at once, and nothing is started.
  TableStatus start(std::shared_ptr<arrow::RecordBatch> batch);

  // Waits for the write in flight, if any, and releases its batch on this thread.
  TableStatus collect();

  // Ends the thread once every write was collected; its failure, if it broke.
  TableStatus stop();

 private:
  spool::SpoolWriter* writer_;
  // Declared first, so that the thread is joined before the batch it may be writing is released.
  std::shared_ptr<arrow::RecordBatch> writing_;
  spool::PreparedBatch prepared_;
  telva_base::BoundedQueue<const spool::PreparedBatch*> jobs_{1};
  telva_base::BoundedQueue<TableStatus> results_{1};
  telva_base::BoundedQueue<const spool::PreparedBatch*>::Sender job_sender_;
  telva_base::BoundedQueue<TableStatus>::Receiver result_receiver_;
  pool::WorkerScope thread_;
};

}  // namespace telva_arrow::intake
