// Reading one input of `diff_tables` through the Arrow PyCapsule interface into its spool file.
//
// The object's data is read from Python exactly once, batch by batch, and written to an anonymous
// spool file; from then on the engine sees the input only as a `SpooledInput`, which it may open as
// often as it needs. Every imported batch is validated in full before it is written: the engine
// trusts the data of its spool files.
#pragma once

#include <Python.h>
#include <arrow/record_batch.h>

#include <memory>

#include "telva_arrow/spool.hpp"
#include "telva_arrow/table_input.hpp"

namespace varnel::tables {

// One input after spooling: its schema, exactly as imported, and the reading handle of its spool
// file. Dropping it closes the handle, and the anonymous file is gone with the last reader.
class SpooledInput final : public telva_arrow::TableInput {
 public:
  SpooledInput(std::shared_ptr<arrow::Schema> schema, telva_arrow::spool::SpoolFile file)
      : schema_(std::move(schema)), file_(std::move(file)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  telva_arrow::spool::SpoolFile file_;
};

// Reads `object` through `__arrow_c_stream__` (preferred) or `__arrow_c_array__` and spools it.
// Runs with the interpreter lock held. With `overlap_writes`, each batch is written on a thread of
// its own while the next one is imported and validated. Returns null with a Python exception set
// on failure, after which nothing of the input remains on disk.
std::unique_ptr<SpooledInput> spool_input(PyObject* object, bool overlap_writes);

}  // namespace varnel::tables
