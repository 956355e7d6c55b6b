// Process-wide type objects created from a type description on first use.
#pragma once

#include <Python.h>

namespace varnel::runtime {

// The type in `cell` (borrowed), creating it from `spec` on first use; null with a Python error
// set when creation fails. The type is never released: it lives as long as the process. Creating
// a type may run Python code that lets another thread in to create it too, so the first stored
// type wins and both threads use it.
inline PyObject* type_once(PyObject*& cell, PyType_Spec& spec) noexcept {
  if (cell != nullptr) return cell;
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return nullptr;
  if (cell != nullptr) {
    Py_DECREF(created);
    return cell;
  }
  cell = created;
  return created;
}

}  // namespace varnel::runtime
