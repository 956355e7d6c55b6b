// The Python class `ArrowTable`: one record batch of a table diff's result, exported through the
// Arrow PyCapsule interface (`__arrow_c_stream__`, `__arrow_c_schema__`).
#pragma once

#include <Python.h>
#include <arrow/record_batch.h>

#include <memory>

namespace varnel::table_diff {

// The process-wide type object (borrowed), created on first use; null with a Python error set.
PyObject* arrow_table_type() noexcept;

// A new `ArrowTable` sharing the batch's columns and schema; null with a Python error set.
PyObject* new_arrow_table(std::shared_ptr<arrow::RecordBatch> batch) noexcept;

}  // namespace varnel::table_diff
