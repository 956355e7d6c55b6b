// The reader of a spool file's IPC stream.
//
// Arrow C++'s own stream reader rebuilds the schema from the stream's first message and verifies
// that message's flatbuffer with a fixed depth limit of 128 tables, so it refuses any schema whose
// columns nest more than about 124 levels deep; the diff accepts 128. This reader therefore takes
// the schema from the spool file's owner, checks only that the stream starts with a schema
// message, and decodes the dictionary and record batch messages that follow against the given
// schema. Those messages are flat whatever the nesting, so Arrow verifies and loads them as usual.
#pragma once

#include <arrow/io/type_fwd.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/options.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace telva_arrow::spool {

// Nesting depth accepted by the IPC writer and reader of spool files. Arrow C++ refuses 64 levels
// by default; the diff itself accepts columns whose leaf sits at level 128 and must be able to
// spool deeper ones so that its own depth check, not the spool, reports them. The bound only keeps
// Arrow's recursive serialiser far from any thread's stack limit.
inline constexpr int kMaxIpcNesting = 1024;

// Reads the stream of a finished spool file from its first batch. Owns its own duplicate of the
// file's handle and closes it when dropped. After its end it keeps reporting the end.
class SpoolReader final : public arrow::RecordBatchReader {
 public:
  // Reads the stream's first message and requires it to be a schema message; `stream` is owned
  // from here on and closed with the reader.
  static arrow::Result<std::unique_ptr<SpoolReader>> open(
      std::shared_ptr<arrow::io::InputStream> stream, std::shared_ptr<arrow::Schema> schema);

  ~SpoolReader() override;

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override;
  arrow::Status Close() override;

 private:
  SpoolReader(std::shared_ptr<arrow::io::InputStream> stream,
              std::shared_ptr<arrow::Schema> schema);

  arrow::Status prepare_dictionaries();
  arrow::Status read_dictionary(const arrow::ipc::Message& message);

  std::shared_ptr<arrow::io::InputStream> stream_;
  std::unique_ptr<arrow::ipc::MessageReader> messages_;
  std::shared_ptr<arrow::Schema> schema_;
  arrow::ipc::IpcReadOptions options_;
  arrow::ipc::DictionaryMemo dictionaries_;
  // The value type of every dictionary id of the schema.
  std::unordered_map<std::int64_t, std::shared_ptr<arrow::DataType>> dictionary_types_;
  bool ended_ = false;
};

}  // namespace telva_arrow::spool
