#include "telva_arrow/intake/spooled_input.hpp"

#include <arrow/array/data.h>
#include <arrow/status.h>

#include <cstddef>
#include <utility>

#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::intake {
namespace {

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

// The held slices of an input, then the batches of its spool file, if it holds any.
class HeldThenSpooledReader final : public arrow::RecordBatchReader {
 public:
  HeldThenSpooledReader(std::shared_ptr<arrow::Schema> schema,
                        const std::vector<std::shared_ptr<arrow::RecordBatch>>& held,
                        std::unique_ptr<arrow::RecordBatchReader> rest)
      : schema_(std::move(schema)), held_(held), rest_(std::move(rest)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (next_ < held_.size()) {
      *batch = held_[next_++];
      return arrow::Status::OK();
    }
    if (rest_) return rest_->ReadNext(batch);
    *batch = nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  const std::vector<std::shared_ptr<arrow::RecordBatch>>& held_;
  std::unique_ptr<arrow::RecordBatchReader> rest_;
  std::size_t next_ = 0;
};

}  // namespace

SpooledInput::SpooledInput(std::shared_ptr<arrow::Schema> schema,
                           std::vector<std::shared_ptr<arrow::RecordBatch>> held,
                           spool::SpoolFile file, bool spooled_any, std::uint64_t threads)
    : schema_(std::move(schema)),
      held_(std::move(held)),
      file_(std::move(file)),
      spooled_any_(spooled_any),
      threads_(threads) {
  // Slices of one imported batch share its buffers, and most buffers are their own root.
  for (const auto& slice : held_) {
    for (const auto& column : slice->column_data()) add_roots(*column, held_roots_);
  }
}

bool SpooledInput::holds(const arrow::Buffer& buffer) const {
  return held_roots_.contains(root_of(buffer));
}

TableResult<std::unique_ptr<arrow::RecordBatchReader>> SpooledInput::open() const {
  std::unique_ptr<arrow::RecordBatchReader> rest;
  if (spooled_any_) {
    TELVA_ASSIGN_OR_RETURN(auto reader, spool::reopen(file_, threads_));
    rest = std::move(reader);
    if (held_.empty()) return rest;
  }
  return std::unique_ptr<arrow::RecordBatchReader>(
      new HeldThenSpooledReader(schema_, held_, std::move(rest)));
}

}  // namespace telva_arrow::intake
