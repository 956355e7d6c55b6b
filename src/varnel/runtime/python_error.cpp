/*
 * Moves a pending exception out of the interpreter's indicator into owned references, and back
 * again.
 */
#include "varnel/runtime/python_error.hpp"

namespace varnel::runtime {

PythonError PythonError::fetch() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PythonError error;
  if (type == nullptr) return error;
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising does not attach the traceback to the instance, so it is set here.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  return error;
}

bool PythonError::is_exception() const noexcept {
  return value_ &&
         PyObject_TypeCheck(value_.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

void PythonError::restore() const noexcept {
  // PyErr_Restore steals three references; these increments leave the holder's own intact.
  // Restoring an empty holder clears the indicator.
  Py_XINCREF(type_.get());
  Py_XINCREF(value_.get());
  Py_XINCREF(traceback_.get());
  PyErr_Restore(type_.get(), value_.get(), traceback_.get());
}

}  // namespace varnel::runtime
