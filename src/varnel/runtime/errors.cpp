#include "varnel/runtime/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "telva_base/check.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::runtime {

namespace {

constexpr const char* kMaxDepthErrorDoc =
    "Raised when diffing two values would need to recurse past the configured `max_depth` (the "
    "same guard `telva_core` enforces natively, surfaced here as a catchable Python exception "
    "instead of a native crash). A `ValueError` subclass, so callers that only catch "
    "`ValueError` still catch this.";

// Never released: the class lives as long as the process.
PyObject* max_depth_error_cell = nullptr;

// The message as a str; null with the error set.
PyRef message_text(std::string_view message) noexcept {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

}  // namespace

PyObject* max_depth_error() noexcept {
  if (max_depth_error_cell != nullptr) return max_depth_error_cell;
  PyObject* created = PyErr_NewExceptionWithDoc("varnel.MaxDepthError", kMaxDepthErrorDoc,
                                                PyExc_ValueError, nullptr);
  if (created == nullptr) {
    // Not being able to make a plain ValueError subclass means the interpreter itself is broken.
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return nullptr;
  }
  // Creating the class runs Python code, which may let another thread in that creates it too;
  // the first stored class wins so that every raising path uses one class object.
  if (max_depth_error_cell != nullptr) {
    Py_DECREF(created);
    return max_depth_error_cell;
  }
  max_depth_error_cell = created;
  return created;
}

void add_note(std::string_view note) noexcept {
  if (!PyErr_Occurred()) return;
  const PythonError error = PythonError::fetch();
  if (PyObject* value = error.value()) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(value, "add_note"));
    if (method) {
      PyRef text = message_text(note);
      if (text) {
        PyRef ignored =
            PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), text.get(), nullptr));
      }
    }
    // Whatever went wrong while adding the note, the pending error is what is reported.
    PyErr_Clear();
  }
  error.restore();
}

void note_argument(const char* name) noexcept {
  try {
    add_note(std::string("while processing '") + name + "'");
  } catch (const std::bad_alloc&) {
    // Without memory for the note the argument's own error is still reported.
  }
}

PyRef new_error(PyObject* cls, std::string_view message) noexcept {
  PyRef text = message_text(message);
  if (!text) return text;
  return PyRef::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
}

void raise_message(PyObject* cls, std::string_view message) noexcept {
  PyRef text = message_text(message);
  if (text) PyErr_SetObject(cls, text.get());
}

void raise_internal_error() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const telva_base::InternalError& error) {
    // The message ("internal error: <what> (check '<condition>' failed at <file>:<line>)") names
    // the broken check and where it sits.
    PyErr_Format(PyExc_RuntimeError, "varnel hit an %s; this is an internal bug, please report it",
                 error.what());
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError,
                 "varnel hit an internal error (%s); this is an internal bug, please report it",
                 error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError,
                    "varnel hit an internal error; this is an internal bug, please report it");
  }
}

}  // namespace varnel::runtime
