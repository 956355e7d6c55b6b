// The reader of a spool file's IPC stream.
//
// Arrow C++'s own stream reader rebuilds the schema from the stream's first message and verifies
// that message's flatbuffer with a fixed depth limit of 128 tables, so it refuses any schema whose
// columns nest more than about 124 levels deep; the diff accepts 128. This reader therefore takes
// the schema from the spool file's owner, checks only that the stream starts with a schema
// message, and decodes the dictionary and record batch messages that follow against the given
// schema. Those messages are flat whatever the nesting, so Arrow verifies and loads them as usual.
//
// The reader also reads the stream's framing itself, by positioned reads (`spool_body.hpp`): a
// file that ends before its end-of-stream marker, at a message boundary or inside a message, is
// an error, never a shorter table.
#pragma once

#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/options.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "telva_arrow/spool/file_handle.hpp"
#include "telva_arrow/spool/spool_body.hpp"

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
  // Reads the stream's first message and requires it to be a schema message; `handle` is owned
  // from here on and closed with the reader. Large bodies are read on up to `threads` threads.
  static arrow::Result<std::unique_ptr<SpoolReader>> open(FileHandle handle,
                                                          std::shared_ptr<arrow::Schema> schema,
                                                          std::uint64_t threads);

  ~SpoolReader() override;

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override;
  arrow::Status Close() override;

 private:
  SpoolReader(FileHandle handle, std::shared_ptr<arrow::Schema> schema, std::uint64_t threads);

  // The metadata length of the next message, 0 at the end-of-stream marker.
  arrow::Result<std::int32_t> read_length();
  // The next message, null after the end-of-stream marker.
  arrow::Result<std::unique_ptr<arrow::ipc::Message>> read_message();
  arrow::Status prepare_dictionaries();
  arrow::Status read_dictionary(const arrow::ipc::Message& message);

  // Empty once the reader is closed.
  std::optional<PositionedReads> file_;
  std::shared_ptr<arrow::Schema> schema_;
  arrow::ipc::IpcReadOptions options_;
  arrow::ipc::DictionaryMemo dictionaries_;
  // The value type of every dictionary id of the schema.
  std::unordered_map<std::int64_t, std::shared_ptr<arrow::DataType>> dictionary_types_;
  bool ended_ = false;
};

}  // namespace telva_arrow::spool
