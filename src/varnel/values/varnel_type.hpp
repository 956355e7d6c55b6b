// The `Varnel` class: a finished value diff of two Python object trees.
#pragma once

#include <Python.h>

namespace varnel::varnel_type {

// The process-wide `varnel.Varnel` type object (borrowed), created on first use; null with a
// Python error set when it cannot be created.
PyObject* type() noexcept;

}  // namespace varnel::varnel_type
