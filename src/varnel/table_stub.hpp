// Placeholders for the table-diff surface: the module exports its names now, and the table-diff
// code replaces these definitions when it is built.
#pragma once

#include <Python.h>

namespace varnel::table_stub {

// Process-wide type objects (borrowed), created on first use; null with a Python error set.
PyObject* table_diff_type() noexcept;
PyObject* arrow_table_type() noexcept;

// Method description of `diff_tables`; the module creates the function object from it.
PyMethodDef* diff_tables_def() noexcept;

}  // namespace varnel::table_stub
