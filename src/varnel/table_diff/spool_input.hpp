// Reading one input of `diff_tables` through the Arrow PyCapsule interface.
//
// The object's data is read from Python exactly once, batch by batch, and cut into row slices
// without a copy. While the memory budget of the diff allows, the slices are kept in place (the
// producer's own buffers); the rest is written to the input's anonymous spool file. From then on
// the engine sees the input only as a `SpooledInput`, which it may open as often as it needs: the
// held slices, then the spooled ones. Every slice is validated in full before it is kept or
// written: the engine trusts the data it reads.
#pragma once

#include <Python.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/telva_arrow.hpp"

namespace varnel::table_diff {

// One input after spooling: its schema, exactly as imported, and the reading handle of its spool
// file. Dropping it closes the handle, and the anonymous file is gone with the last reader.
class SpooledInput final : public telva_arrow::TableInput {
 public:
  SpooledInput(std::shared_ptr<arrow::Schema> schema,
               std::vector<std::shared_ptr<arrow::RecordBatch>> held,
               telva_arrow::spool::SpoolFile file, bool spooled_any)
      : schema_(std::move(schema)),
        held_(std::move(held)),
        file_(std::move(file)),
        spooled_any_(spooled_any) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  // The slices kept in place, in input order; they reference the producer's buffers, so the input
  // is dropped on the thread that holds the interpreter lock.
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  telva_arrow::spool::SpoolFile file_;
  // Whether slices past the held ones were written to the spool file.
  bool spooled_any_;
};

// The bytes of imported batches that the inputs of one diff may still keep in place, shared by
// both inputs.
struct HeldBudget {
  std::uint64_t remaining;
};

struct IntakeOptions {
  // Write spooled slices on a helper thread while the next ones are imported and validated.
  bool overlap;
  // Threads that validate held slices.
  std::uint64_t threads;
  HeldBudget& budget;
};

// Reads `object` through `__arrow_c_stream__` (preferred) or `__arrow_c_array__`, keeps what the
// budget allows and spools the rest. Runs with the interpreter lock held. Returns null with a
// Python exception set on failure, after which nothing of the input remains on disk.
std::unique_ptr<SpooledInput> spool_input(PyObject* object, const IntakeOptions& options);

}  // namespace varnel::table_diff
