/*
 * Serves one input's rows in order: first the slices still held in memory, then the files of held
 * slices spooled late, then the main spool file. Held batches are taken from the end, and each
 * file of them goes in front of the earlier ones, which keeps the input's order. `fit_budget` does
 * this for both inputs and then checks what they still hold. The set of root buffers is rebuilt
 * when held slices are taken, so that `holds` answers for those that remain.
 */
#include "telva_arrow/intake/spooled_input.hpp"

#include <arrow/array/data.h>
#include <arrow/status.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::intake {
namespace {

// Buffers sliced from one allocation are separate objects with the same last parent, so comparing
// roots shows that they share memory.
const arrow::Buffer* root_of(const arrow::Buffer& buffer) {
  const arrow::Buffer* root = &buffer;
  while (const arrow::Buffer* parent = root->parent().get()) root = parent;
  return root;
}

void add_roots(const arrow::ArrayData& data, std::unordered_set<const arrow::Buffer*>& roots) {
  for (const auto& buffer : data.buffers) {
    if (buffer != nullptr) roots.insert(root_of(*buffer));
  }
  for (const auto& child : data.child_data) {
    if (child != nullptr) add_roots(*child, roots);
  }
  if (data.dictionary != nullptr) add_roots(*data.dictionary, roots);
}

// The held slices of an input, then the batches of its spool files in order.
class HeldThenSpooledReader final : public arrow::RecordBatchReader {
 public:
  HeldThenSpooledReader(std::shared_ptr<arrow::Schema> schema,
                        const std::vector<std::shared_ptr<arrow::RecordBatch>>& held,
                        std::vector<std::unique_ptr<arrow::RecordBatchReader>> rest)
      : schema_(std::move(schema)), held_(held), rest_(std::move(rest)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (next_ < held_.size()) {
      *batch = held_[next_++];
      return arrow::Status::OK();
    }
    while (next_rest_ < rest_.size()) {
      // A null batch means that this file is at its end. The loop then tries the next one, so a
      // file without batches does not end the input early.
      TELVA_ARROW_RETURN_NOT_OK(rest_[next_rest_]->ReadNext(batch));
      if (*batch != nullptr) return arrow::Status::OK();
      rest_[next_rest_++].reset();  // its file's handle goes with it
    }
    *batch = nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  // Refers to the input's own vector: the input must outlive the reader, and no held slices may be
  // taken while it reads.
  const std::vector<std::shared_ptr<arrow::RecordBatch>>& held_;
  std::vector<std::unique_ptr<arrow::RecordBatchReader>> rest_;
  std::size_t next_ = 0;
  std::size_t next_rest_ = 0;
};

}  // namespace

// With batches of 100, 50 and 70 bytes and 100 asked for, the last two go, 120 bytes in all. The
// slice counts must add up to the size of `held`, or `first` would point at the wrong slice.
TakenHeld take_last_held(std::vector<std::shared_ptr<arrow::RecordBatch>>& held,
                         std::vector<HeldBatch>& batches, std::uint64_t bytes) {
  TakenHeld taken;
  std::size_t slices = 0;
  std::size_t count = 0;
  while (taken.bytes < bytes && count < batches.size()) {
    const HeldBatch& batch = batches[batches.size() - 1 - count];
    taken.bytes += batch.bytes;
    slices += batch.slices;
    ++count;
  }
  const auto first = held.end() - static_cast<std::ptrdiff_t>(slices);
  taken.slices.assign(std::make_move_iterator(first), std::make_move_iterator(held.end()));
  held.erase(first, held.end());
  batches.resize(batches.size() - count);
  return taken;
}

SpooledInput::SpooledInput(std::shared_ptr<arrow::Schema> schema,
                           std::vector<std::shared_ptr<arrow::RecordBatch>> held,
                           std::vector<HeldBatch> held_batches,
                           std::vector<spool::SpoolFile> spooled_held, spool::SpoolFile file,
                           bool spooled_any, std::uint64_t threads)
    : schema_(std::move(schema)),
      held_(std::move(held)),
      held_batches_(std::move(held_batches)),
      spooled_held_(std::move(spooled_held)),
      file_(std::move(file)),
      spooled_any_(spooled_any),
      threads_(threads) {
  index_held();
}

void SpooledInput::index_held() {
  // Slices still held may share a root with those taken out, so the set is built anew rather than
  // trimmed. Its raw pointers are valid only as long as the held slices keep the buffers alive.
  held_roots_.clear();
  // Slices of one imported batch share its buffers, and most buffers are their own root.
  for (const auto& slice : held_) {
    for (const auto& column : slice->column_data()) add_roots(*column, held_roots_);
  }
}

bool SpooledInput::holds(const arrow::Buffer& buffer) const {
  return held_roots_.contains(root_of(buffer));
}

TakenHeld SpooledInput::take_last_held(std::uint64_t bytes) {
  if (bytes == 0) return {};
  TakenHeld taken = intake::take_last_held(held_, held_batches_, bytes);
  index_held();
  return taken;
}

void SpooledInput::add_spooled_held(spool::SpoolFile file) {
  // Slices taken later come earlier in the input: from A, B, C, taking C and then B gives the
  // files B, C, read after A.
  spooled_held_.insert(spooled_held_.begin(), std::move(file));
}

telva_base::Result<std::uint64_t, IntakeError> SpooledInput::spool_held(std::uint64_t bytes) {
  // From here on the slices are out of the input. When the check or the write fails they are
  // dropped with `taken`, and the input no longer has all its rows.
  TakenHeld taken = take_last_held(bytes);
  if (taken.slices.empty()) return std::uint64_t{0};
  if (auto checked = c_data::recheck_slices(taken.slices, threads_); !checked.ok()) {
    return telva_base::fail(changed_data(std::move(checked).error()));
  }
  HeldSpooler spooler(false);
  spooler.start(schema_, std::move(taken.slices), taken.bytes);
  TELVA_ASSIGN_OR_RETURN(SpooledHeld spooled, spooler.collect());
  add_spooled_held(std::move(spooled.file));
  return spooled.freed;
}

TableResult<std::unique_ptr<arrow::RecordBatchReader>> SpooledInput::open() const {
  std::vector<std::unique_ptr<arrow::RecordBatchReader>> rest;
  for (const spool::SpoolFile& file : spooled_held_) {
    TELVA_ASSIGN_OR_RETURN(auto reader, spool::reopen(file, threads_));
    rest.push_back(std::move(reader));
  }
  if (spooled_any_) {
    TELVA_ASSIGN_OR_RETURN(auto reader, spool::reopen(file_, threads_));
    rest.push_back(std::move(reader));
  }
  // A lone file is read without the wrapper. With nothing held and no file, the wrapper reports
  // the end at its first read.
  if (held_.empty() && rest.size() == 1) return std::move(rest.front());
  return std::unique_ptr<arrow::RecordBatchReader>(
      new HeldThenSpooledReader(schema_, held_, std::move(rest)));
}

IntakeStatus SpooledInput::recheck_held() const {
  if (auto checked = c_data::recheck_slices(held_, threads_); !checked.ok()) {
    return telva_base::fail(changed_data(std::move(checked).error()));
  }
  return {};
}

IntakeStatus fit_budget(HeldBudget& budget, SpooledInput& left, SpooledInput& right) {
  budget.read_memory();
  // The excess is asked for again before each input. Whole batches go, so the right input may free
  // more than needed, and the left one spools only for what is still over.
  for (SpooledInput* input : {&right, &left}) {
    const std::uint64_t excess = budget.excess();
    if (excess == 0) break;
    TELVA_ASSIGN_OR_RETURN(const std::uint64_t freed, input->spool_held(excess));
    budget.give_back(freed);
  }
  // When the data of both inputs changed, the left one's failure is the one reported.
  TELVA_RETURN_NOT_OK(left.recheck_held());
  return right.recheck_held();
}

}  // namespace telva_arrow::intake
