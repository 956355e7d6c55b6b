// The engine's view of one input table. The engine reads each input several times (hashing, row
// members, cell comparison), so an input is something it can open afresh, not a stream.
#pragma once

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <memory>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow {

class TableInput {
 public:
  virtual ~TableInput() = default;

  // The input's schema, metadata included; the same handle on every call.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;

  // A new reader positioned before the first batch. May be called from any engine thread. The
  // engine releases a reader before it opens the same input again, so implementations may let
  // their readers share one file position. A reader may yield an Arrow error in place of a batch;
  // after its end it keeps reporting the end.
  virtual TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const = 0;

  // Whether `buffer` lies in memory the input keeps of its caller's data in place, for the
  // diff's length only. A result shares none of it: the caller gets that memory back when the
  // diff returns, to free or to change.
  virtual bool holds(const arrow::Buffer& buffer) const {
    (void)buffer;
    return false;
  }
};

}  // namespace telva_arrow
