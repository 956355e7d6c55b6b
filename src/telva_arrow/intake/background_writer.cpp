/*
 * Hands one prepared batch at a time to a writing thread and takes back one status for each, over
 * two queues of length one. A caller alternates start and collect, then calls stop. The job is a
 * pointer to prepared_, which must therefore stay untouched until its status is received.
 */
#include "telva_arrow/intake/background_writer.hpp"

#include <optional>
#include <utility>

namespace telva_arrow::intake {

BackgroundWriter::BackgroundWriter(spool::SpoolWriter& writer)
    : writer_(&writer),
      job_sender_(jobs_.sender()),
      result_receiver_(results_.receiver()),
      thread_([this] {
        jobs_.abandon();
        results_.abandon();
      }) {
  thread_.spawn([&writer, in = jobs_.receiver(), out = results_.sender()]() mutable -> TableStatus {
    while (std::optional<const spool::PreparedBatch*> job = in.recv()) {
      if (!out.send(writer.write_prepared(**job, kWriteVerb))) break;
    }
    return {};
  });
}

TableStatus BackgroundWriter::start(std::shared_ptr<arrow::RecordBatch> batch) {
  TELVA_ASSIGN_OR_RETURN(prepared_, writer_->prepare(*batch, kWriteVerb));
  writing_ = std::move(batch);
  job_sender_.send(&prepared_);
  return {};
}

TableStatus BackgroundWriter::collect() {
  if (writing_ == nullptr) return {};
  std::optional<TableStatus> written = result_receiver_.recv();
  prepared_ = {};
  writing_.reset();
  if (!written) return stop();  // the thread ended early: its failure
  return std::move(*written);
}

TableStatus BackgroundWriter::stop() {
  // The sender goes before the join, since the thread waits in recv for another job.
  job_sender_.reset();
  return thread_.join();
}

}  // namespace telva_arrow::intake
