#include "telva_arrow/intake/held_spooler.hpp"

#include <utility>

#include "telva_arrow/intake/background_writer.hpp"

namespace telva_arrow::intake {

HeldSpooler::~HeldSpooler() {
  // The slices still in flight are released after the thread is joined (declaration order), on
  // the thread dropping the spooler; what was written is discarded with the file.
  stop_.store(true, std::memory_order_relaxed);
}

TableStatus HeldSpooler::write() {
  TELVA_ASSIGN_OR_RETURN(spool::OpenedSpool opened, spool::open(schema_));
  for (const auto& slice : slices_) {
    if (stop_.load(std::memory_order_relaxed)) return {};
    TELVA_RETURN_NOT_OK(opened.writer->write(*slice, kWriteVerb));
  }
  TELVA_RETURN_NOT_OK(opened.writer->finish());
  file_ = std::move(opened.file);
  return {};
}

void HeldSpooler::start(const std::shared_ptr<arrow::Schema>& schema,
                        std::vector<std::shared_ptr<arrow::RecordBatch>> slices,
                        std::uint64_t bytes) {
  schema_ = schema;
  slices_ = std::move(slices);
  bytes_ = bytes;
  busy_ = true;
  if (!background_) {
    written_ = write();
    return;
  }
  finished_.store(false, std::memory_order_relaxed);
  thread_ = std::make_unique<pool::WorkerScope>();
  thread_->spawn([this]() -> TableStatus {
    written_ = write();
    finished_.store(true, std::memory_order_release);
    return {};
  });
}

TableResult<SpooledHeld> HeldSpooler::collect() {
  if (thread_ != nullptr) {
    TableStatus joined = thread_->join();
    thread_.reset();
    if (!joined.ok()) written_ = std::move(joined);
  }
  busy_ = false;
  slices_.clear();
  TableStatus written = std::exchange(written_, TableStatus{});
  if (!written.ok()) return telva_base::fail(std::move(written).error());
  return SpooledHeld{std::move(file_), std::exchange(bytes_, 0)};
}

}  // namespace telva_arrow::intake
