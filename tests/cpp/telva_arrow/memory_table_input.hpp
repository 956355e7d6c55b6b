// Inputs for driving the table engine from C++ tests: an in-memory TableInput whose readers can
// fail midway, and one backed by spool files the way the binding's spooled inputs are.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/spool/spool_reader.hpp"

namespace varnel_test {

// A batch under `schema` from JSON rows, each an array of the row's cells in field order.
inline std::shared_ptr<arrow::RecordBatch> batch_from_json(
    const std::shared_ptr<arrow::Schema>& schema, const std::string& rows) {
  auto parsed = arrow::json::ArrayFromJSONString(arrow::struct_(schema->fields()), rows);
  if (!parsed.ok()) throw std::runtime_error(parsed.status().ToString());
  const auto& structs = static_cast<const arrow::StructArray&>(**parsed);
  arrow::ArrayVector columns;
  for (int i = 0; i < structs.num_fields(); ++i) columns.push_back(structs.field(i));
  return arrow::RecordBatch::Make(schema, structs.length(), std::move(columns));
}

// An input of one batch per JSON text.
inline std::shared_ptr<class MemoryTableInput> input_from_json(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<std::string>& batches);

// Counts of what the engine did with an input.
struct InputUse {
  std::atomic<int> opens{0};
  std::atomic<int> live_readers{0};
  std::atomic<int> most_live_readers{0};
};

// A TableInput over batches held in memory. Readers yield the batches in order, then keep
// reporting the end; with `fail_before` set, a reader yields an Arrow IOError in place of that
// batch (index into the batches; the batch count fails at the end) on opens numbered
// `fail_from_open` and later (counted from 1).
class MemoryTableInput final : public telva_arrow::TableInput {
 public:
  MemoryTableInput(std::shared_ptr<arrow::Schema> schema,
                   std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}

  // A table cut into batches of at most `rows_per_batch` rows (one empty batch for no rows).
  static std::shared_ptr<MemoryTableInput> from_table(const arrow::Table& table,
                                                      std::int64_t rows_per_batch) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    arrow::TableBatchReader reader(table);
    reader.set_chunksize(rows_per_batch);
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const auto status = reader.ReadNext(&batch);
      if (!status.ok()) throw std::runtime_error(status.ToString());
      if (batch == nullptr) break;
      batches.push_back(std::move(batch));
    }
    return std::make_shared<MemoryTableInput>(table.schema(), std::move(batches));
  }

  void fail_before(std::size_t batch_index, int from_open = 1,
                   std::string message = "injected read failure") {
    fail_before_ = batch_index;
    fail_from_open_ = from_open;
    fail_message_ = std::move(message);
  }

  // Makes open() itself fail with `Read` from the open numbered `from_open` on.
  void fail_open(int from_open) { fail_open_from_ = from_open; }

  const InputUse& use() const noexcept { return *use_; }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    const int number = ++use_->opens;
    if (fail_open_from_ && number >= *fail_open_from_) {
      return telva_base::fail(telva_arrow::TableDiffError::read("injected open failure"));
    }
    std::optional<std::size_t> fail_at;
    if (fail_before_ && number >= fail_from_open_) fail_at = fail_before_;
    return std::unique_ptr<arrow::RecordBatchReader>(
        new Reader(schema_, batches_, fail_at, fail_message_, use_));
  }

 private:
  class Reader final : public arrow::RecordBatchReader {
   public:
    Reader(std::shared_ptr<arrow::Schema> schema,
           std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
           std::optional<std::size_t> fail_at, std::string message, std::shared_ptr<InputUse> use)
        : schema_(std::move(schema)),
          batches_(std::move(batches)),
          fail_at_(fail_at),
          message_(std::move(message)),
          use_(std::move(use)) {
      const int live = ++use_->live_readers;
      int most = use_->most_live_readers.load();
      while (live > most && !use_->most_live_readers.compare_exchange_weak(most, live)) {
      }
    }
    ~Reader() override { --use_->live_readers; }

    std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
      if (fail_at_ && next_ == *fail_at_) return arrow::Status::IOError(message_);
      if (next_ >= batches_.size()) {
        *batch = nullptr;
        return arrow::Status::OK();
      }
      *batch = batches_[next_++];
      return arrow::Status::OK();
    }

   private:
    std::shared_ptr<arrow::Schema> schema_;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
    std::optional<std::size_t> fail_at_;
    std::string message_;
    std::shared_ptr<InputUse> use_;
    std::size_t next_ = 0;
  };

  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::optional<std::size_t> fail_before_;
  int fail_from_open_ = 1;
  std::string fail_message_;
  std::optional<int> fail_open_from_;
  std::shared_ptr<InputUse> use_ = std::make_shared<InputUse>();
};

// A TableInput backed by one spool file, written once from the batches, the way the binding
// spools its inputs: every open is a spool reader from the file's start.
class SpooledTestInput final : public telva_arrow::TableInput {
 public:
  SpooledTestInput(const std::shared_ptr<arrow::Schema>& schema,
                   const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    auto opened = telva_arrow::spool::open(schema);
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    for (const auto& batch : batches) {
      const auto status = opened->writer->write(*batch, "write to");
      if (!status.ok()) throw std::runtime_error(status.error().message());
    }
    const auto status = opened->writer->finish();
    if (!status.ok()) throw std::runtime_error(status.error().message());
    file_ = std::move(opened->file);
  }

  std::shared_ptr<arrow::Schema> schema() const override { return file_.schema(); }

  telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    auto reader = telva_arrow::spool::reopen(file_);
    if (!reader.ok()) return telva_base::fail(std::move(reader).error());
    return std::unique_ptr<arrow::RecordBatchReader>(std::move(reader).value());
  }

 private:
  telva_arrow::spool::SpoolFile file_;
};

inline std::shared_ptr<MemoryTableInput> input_from_json(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<std::string>& batches) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> parsed;
  for (const auto& rows : batches) parsed.push_back(batch_from_json(schema, rows));
  return std::make_shared<MemoryTableInput>(schema, std::move(parsed));
}

}  // namespace varnel_test
