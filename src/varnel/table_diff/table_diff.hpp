// The Python class `TableDiff`: the result of `diff_tables`, which owns the engine's result and
// hands out its counts, JSON document, schema changes and members.
#pragma once

#include <Python.h>
#include <arrow/record_batch.h>

#include <memory>

#include "telva_arrow/telva_arrow.hpp"

namespace varnel::table_diff {

// What the diff worker hands back: the engine's result and the schema-change batch made from it.
struct DiffResult {
  telva_arrow::output::TableDiff diff;
  std::shared_ptr<arrow::RecordBatch> schema_batch;
};

// The process-wide type object (borrowed), created on first use; null with a Python error set.
PyObject* table_diff_type() noexcept;

// A new `TableDiff` owning the result; null with a Python error set.
PyObject* new_table_diff(DiffResult result) noexcept;

}  // namespace varnel::table_diff
