#include "telva_arrow/intake/background_writer.hpp"

#include <optional>
#include <utility>

namespace telva_arrow::intake {

BackgroundWriter::BackgroundWriter(spool::SpoolWriter& writer)
    : job_sender_(jobs_.sender()), result_receiver_(results_.receiver()), thread_([this] {
        jobs_.abandon();
        results_.abandon();
      }) {
  thread_.spawn([&writer, in = jobs_.receiver(), out = results_.sender()]() mutable -> TableStatus {
    while (std::optional<const arrow::RecordBatch*> job = in.recv()) {
      if (!out.send(writer.write(**job, kWriteVerb))) break;
    }
    return {};
  });
}

void BackgroundWriter::start(std::shared_ptr<arrow::RecordBatch> batch) {
  writing_ = std::move(batch);
  job_sender_.send(writing_.get());
}

TableStatus BackgroundWriter::collect() {
  if (writing_ == nullptr) return {};
  std::optional<TableStatus> written = result_receiver_.recv();
  writing_.reset();
  if (!written) return stop();  // the thread ended early: its failure
  return std::move(*written);
}

TableStatus BackgroundWriter::stop() {
  job_sender_.reset();
  return thread_.join();
}

}  // namespace telva_arrow::intake
