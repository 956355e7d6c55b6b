// One input of a diff after its intake: the slices kept in place, then those written to its spool
// file. The engine opens it as often as it needs, through the `TableInput` interface.
#pragma once

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::intake {

// The input's schema, exactly as imported, and the reading handle of its spool file. Dropping it
// closes the handle, and the anonymous file is gone with the last reader.
class SpooledInput final : public TableInput {
 public:
  SpooledInput(std::shared_ptr<arrow::Schema> schema,
               std::vector<std::shared_ptr<arrow::RecordBatch>> held, spool::SpoolFile file,
               bool spooled_any, std::uint64_t threads);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override;
  bool holds(const arrow::Buffer& buffer) const override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  // The slices kept in place, in input order; they reference the producer's buffers, so the input
  // is dropped on the thread that may release them (for the binding, the one holding the
  // interpreter lock).
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  // The roots of the parent chains of every buffer of the held slices, dictionaries included.
  std::unordered_set<const arrow::Buffer*> held_roots_;
  spool::SpoolFile file_;
  // Whether slices past the held ones were written to the spool file.
  bool spooled_any_;
  // The diff's threads, which read the spool file's large bodies.
  std::uint64_t threads_;
};

}  // namespace telva_arrow::intake
