// The `Varnel` class: a finished value diff of two Python object trees.
#pragma once

#include <Python.h>

namespace varnel::value_diff {

// The process-wide `varnel.Varnel` type object (borrowed), created on first use; null with a
// Python error set when it cannot be created.
PyObject* varnel_type() noexcept;

}  // namespace varnel::value_diff
