// Where the table engine's errors and Arrow's failures meet Python exception classes.
#pragma once

#include <Python.h>
#include <arrow/status.h>

#include <string_view>

#include "telva_arrow/telva_arrow.hpp"

namespace varnel::table_diff {

// Sets the pending Python exception for a table-engine error: `MaxDepthError` for
// `NestingTooDeep`, `ValueError` for every other variant, with the error's message as its only
// argument. The exception object itself is created by the interpreter when it is first needed.
void map_table_error(const telva_arrow::TableDiffError& error) noexcept;

// Raises `cls` with the display text of an Arrow failure.
void raise_status(PyObject* cls, const arrow::Status& status) noexcept;

// Raises `cls` with the display text of an Arrow failure the engine turned into `Read`
// (`from_arrow`), without the engine's read-error prefix.
void raise_arrow_failure(PyObject* cls, const telva_arrow::TableDiffError& read) noexcept;

// Raises the binding platform's TypeError for a value that must be a capsule: "'{type}' object is
// not an instance of 'PyCapsule'" ("'None' is not an instance of 'PyCapsule'" for None).
void raise_not_a_capsule(PyObject* value) noexcept;

// Raises TypeError "'{type}' object is not an instance of '{expected}'" in the same wording.
void raise_not_an_instance(PyObject* value, std::string_view expected) noexcept;

}  // namespace varnel::table_diff
