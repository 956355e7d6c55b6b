#include "telva_arrow/intake/spooled_input.hpp"

#include <arrow/status.h>

#include <cstddef>

#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::intake {
namespace {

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
