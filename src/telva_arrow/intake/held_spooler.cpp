/*
 * Writes one set of slices a round: start opens a file and prepares them, write fills the file on
 * a thread or in place, and collect releases them and returns the file. A failure on the way waits
 * in written_ until collect, which leaves the object ready for another start.
 */
#include "telva_arrow/intake/held_spooler.hpp"

#include <utility>

#include "telva_arrow/intake/background_writer.hpp"

namespace telva_arrow::intake {

HeldSpooler::~HeldSpooler() {
  // The slices still in flight, their prepared forms and the writer are released after the thread
  // is joined (declaration order), on the thread dropping the spooler; what was written is
  // discarded with the file.
  stop_.store(true, std::memory_order_relaxed);
}

TableStatus HeldSpooler::prepare(const std::shared_ptr<arrow::Schema>& schema) {
  TELVA_ASSIGN_OR_RETURN(opened_, spool::open(schema));
  prepared_.reserve(slices_.size());
  for (const auto& slice : slices_) {
    TELVA_ASSIGN_OR_RETURN(spool::PreparedBatch prepared,
                           opened_.writer->prepare(*slice, kWriteVerb));
    prepared_.push_back(std::move(prepared));
  }
  return {};
}

TableStatus HeldSpooler::write() {
  for (const spool::PreparedBatch& prepared : prepared_) {
    // Checked between slices, so that dropping the spooler does not wait for all the slices left.
    if (stop_.load(std::memory_order_relaxed)) return {};
    TELVA_RETURN_NOT_OK(opened_.writer->write_prepared(prepared, kWriteVerb));
  }
  return opened_.writer->finish();
}

void HeldSpooler::start(const std::shared_ptr<arrow::Schema>& schema,
                        std::vector<std::shared_ptr<arrow::RecordBatch>> slices,
                        std::uint64_t bytes) {
  slices_ = std::move(slices);
  bytes_ = bytes;
  busy_ = true;
  written_ = prepare(schema);
  // After a failed prepare no thread starts, even in background mode; finished_ is set so that
  // done holds and collect returns the failure without a join.
  if (!background_ || !written_.ok()) {
    if (written_.ok()) written_ = write();
    finished_.store(true, std::memory_order_relaxed);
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
    // The task returns success whatever write gave, so a failed join is the thread's own failure
    // and replaces written_.
    if (!joined.ok()) written_ = std::move(joined);
  }
  busy_ = false;
  prepared_.clear();
  opened_.writer.reset();
  slices_.clear();
  spool::SpoolFile file = std::move(opened_.file);
  opened_ = {};
  TableStatus written = std::exchange(written_, TableStatus{});
  if (!written.ok()) return telva_base::fail(std::move(written).error());
  return SpooledHeld{std::move(file), std::exchange(bytes_, 0)};
}

}  // namespace telva_arrow::intake
