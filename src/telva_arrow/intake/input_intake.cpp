#include "telva_arrow/intake/input_intake.hpp"

#include <arrow/result.h>
#include <arrow/util/byte_size.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "telva_arrow/common/row_slices.hpp"
#include "telva_arrow/intake/background_writer.hpp"
#include "telva_arrow/intake/referenced_bytes.hpp"

namespace telva_arrow::intake {
namespace {

std::vector<c_data::ImportedSlice> imported_slices(
    const arrow::RecordBatch& batch,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& slices) {
  std::vector<c_data::ImportedSlice> out;
  out.reserve(slices.size());
  for (const auto& slice : slices) out.push_back({&batch, slice.get()});
  return out;
}

// What the budget charges a batch: the bytes its rows reference, at most its buffers' sizes. A
// batch that is a zero-copy slice of a larger one (a table handed over in pieces) shares whole
// buffers with the other pieces, so that by its buffers' sizes each piece would count as much as
// the table, fill the budget after a few pieces and have the memory read at every one. Finding
// the referenced bytes reads offsets, which only a batch that passed its checks may have read (and
// only where the checks read, `referenced_bytes.hpp`); a batch that failed them is charged its
// buffers' sizes.
std::uint64_t charge(const arrow::RecordBatch& batch, bool valid) {
  const auto buffers = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(batch));
  if (!valid) return buffers;
  std::uint64_t referenced = 0;
  for (const auto& column : batch.column_data()) referenced += referenced_bytes(*column);
  return std::min(buffers, referenced);
}

}  // namespace

TableResult<InputIntake> InputIntake::open(std::shared_ptr<arrow::Schema> schema,
                                           std::uint64_t threads, HeldBudget& budget,
                                           SpooledInput* earlier) {
  TELVA_ASSIGN_OR_RETURN(spool::OpenedSpool opened, spool::open(schema));
  return InputIntake(std::move(schema), std::move(opened), threads, budget, earlier);
}

InputIntake::InputIntake(std::shared_ptr<arrow::Schema> schema, spool::OpenedSpool spool,
                         std::uint64_t threads, HeldBudget& budget, SpooledInput* earlier)
    : schema_(std::move(schema)),
      spool_(std::move(spool)),
      threads_(threads),
      budget_(&budget),
      earlier_(earlier),
      helpers_(std::make_unique<pool::HelperPool>(threads > 1 ? threads - 1 : 0)),
      respool_(std::make_unique<HeldSpooler>(threads > 1)) {}

InputIntake::InputIntake(InputIntake&&) noexcept = default;
InputIntake::~InputIntake() = default;

IntakeStatus InputIntake::fail_after_write(IntakeError failure) {
  TELVA_RETURN_NOT_OK(collect_held(true));
  if (background_) TELVA_RETURN_NOT_OK(background_->collect());
  return telva_base::fail(std::move(failure));
}

IntakeStatus InputIntake::collect_held(bool wait) {
  if (!respool_->busy() || (!wait && !respool_->done())) return {};
  TELVA_ASSIGN_OR_RETURN(SpooledHeld spooled, respool_->collect());
  if (respooling_earlier_) {
    earlier_->add_spooled_held(std::move(spooled.file));
  } else {
    spooled_held_.insert(spooled_held_.begin(), std::move(spooled.file));
  }
  budget_->give_back(spooled.freed);
  return {};
}

IntakeStatus InputIntake::spool_held() {
  TELVA_RETURN_NOT_OK(collect_held(false));
  std::uint64_t excess = budget_->excess_read();
  while (excess > 0 && !respool_->busy()) {
    TakenHeld taken;
    std::shared_ptr<arrow::Schema> schema;
    if (spooling_ && !held_sizes_.empty()) {
      taken = take_last_held(held_, held_sizes_, excess);
      respooling_earlier_ = false;
      schema = schema_;
    } else if (earlier_ != nullptr) {
      taken = earlier_->take_last_held(excess);
      respooling_earlier_ = true;
      schema = earlier_->schema();
    }
    if (taken.slices.empty()) break;
    // Producers ran since these were checked: the earlier input's, this one's.
    if (auto checked = c_data::recheck_slices(taken.slices, *helpers_); !checked.ok()) {
      return telva_base::fail(changed_data(std::move(checked).error()));
    }
    excess -= std::min(excess, taken.bytes);
    respool_->start(schema, std::move(taken.slices), taken.bytes);
    if (respool_->done()) TELVA_RETURN_NOT_OK(collect_held(true));
  }
  return {};
}

IntakeStatus InputIntake::add(std::shared_ptr<arrow::RecordBatch> batch) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices = common::row_slices(batch);
  // Checked before the next batch is asked for, so that a producer is read no further than a
  // batch that is refused, and before the batch is charged, as the charge reads its offsets. The
  // slices are checked together, on all threads; an invalid one is refused below, where a
  // slice-by-slice intake meets it.
  const std::vector<c_data::ImportedSlice> to_check = imported_slices(*batch, slices);
  auto checked = c_data::first_invalid_slice(to_check, *helpers_);
  if (!checked.ok()) {
    IntakeError failure = IntakeError::invalid_data(std::move(checked).error());
    if (spooling_) return fail_after_write(std::move(failure));
    return telva_base::fail(std::move(failure));
  }
  const std::size_t first_invalid = *checked;
  const std::uint64_t bytes = charge(*batch, first_invalid == slices.size());
  budget_->count_batch(earlier_ == nullptr ? InputSide::kLeft : InputSide::kRight,
                       static_cast<std::uint64_t>(batch->num_rows()), bytes);
  TELVA_RETURN_NOT_OK(spool_held());
  if (!spooling_) {
    if (budget_->take(bytes)) {
      if (first_invalid < slices.size()) {
        if (auto valid = c_data::validate_slice(to_check[first_invalid]); !valid.ok()) {
          return telva_base::fail(IntakeError::invalid_data(std::move(valid).error()));
        }
      }
      held_sizes_.push_back({bytes, slices.size()});
      for (std::shared_ptr<arrow::RecordBatch>& slice : slices) held_.push_back(std::move(slice));
      return {};
    }
    // Past the budget: the rest of this input goes to its spool file, after the held slices.
    spooling_ = true;
    // A single-threaded diff writes on the calling thread.
    if (threads_ > 1) background_ = std::make_unique<BackgroundWriter>(*spool_.writer);
  }
  spooled_any_ = true;
  // The engine reads spooled data without checks, so a slice it cannot read safely is refused
  // here, with a message that names the column: after the slices before it were written, so that
  // a failed write of one of those comes first.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::shared_ptr<arrow::RecordBatch>& slice = slices[i];
    if (i == first_invalid) {
      if (auto valid = c_data::validate_slice(to_check[i]); !valid.ok()) {
        return fail_after_write(IntakeError::invalid_data(std::move(valid).error()));
      }
    }
    if (background_) {
      TELVA_RETURN_NOT_OK(background_->collect());
      TELVA_RETURN_NOT_OK(background_->start(std::move(slice)));
    } else {
      TELVA_RETURN_NOT_OK(spool_.writer->write(*slice, kWriteVerb));
    }
  }
  return {};
}

IntakeStatus InputIntake::before_producer_failure() {
  TELVA_RETURN_NOT_OK(collect_held(true));
  if (background_) TELVA_RETURN_NOT_OK(background_->collect());
  return {};
}

IntakeStatus InputIntake::end_of_batches() {
  TELVA_RETURN_NOT_OK(collect_held(true));
  if (background_) {
    TELVA_RETURN_NOT_OK(background_->collect());
    TELVA_RETURN_NOT_OK(background_->stop());
    background_.reset();
  }
  return {};
}

TableResult<std::unique_ptr<SpooledInput>> InputIntake::finish() && {
  TELVA_RETURN_NOT_OK(spool_.writer->finish());
  spool_.writer.reset();
  return std::make_unique<SpooledInput>(std::move(schema_), std::move(held_),
                                        std::move(held_sizes_), std::move(spooled_held_),
                                        std::move(spool_.file), spooled_any_, threads_);
}

}  // namespace telva_arrow::intake
