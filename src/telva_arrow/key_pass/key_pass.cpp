#include "telva_arrow/key_pass/key_pass_internal.hpp"

#include <arrow/util/byte_size.h>

#include <utility>

#include "telva_arrow/base/batch_ops.hpp"

namespace telva_arrow::key_pass {

TableResult<PeekedSide> peek_side(std::unique_ptr<arrow::RecordBatchReader> reader) {
  PeekedSide peeked;
  std::uint64_t rows = 0;
  std::uint64_t memory = 0;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    if (!status.ok()) return telva_base::fail(base::read_error(status));
    if (batch == nullptr) {
      peeked.ended = true;
      break;
    }
    rows += static_cast<std::uint64_t>(batch->num_rows());
    std::uint64_t batch_memory = 0;
    for (const auto& column : batch->columns()) {
      batch_memory += static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*column));
    }
    peeked.prefix.push_back(std::move(batch));
    if (rows > PEEK_ROW_LIMIT) break;
    memory += batch_memory;
    if (memory > PEEK_MEMORY_LIMIT) break;
  }
  peeked.reader = std::move(reader);
  return peeked;
}

}  // namespace telva_arrow::key_pass
