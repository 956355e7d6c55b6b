/*
 * Turns engine errors, Arrow statuses and type mismatches into the pending Python exception, so a
 * caller only has to return its own failure value afterwards. Building a message can run out of
 * memory; that std::bad_alloc is caught and becomes MemoryError, since letting it leave a noexcept
 * function would end the process.
 */
#include "varnel/table_diff/errors.hpp"

#include <new>
#include <string>

#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::table_diff {

using runtime::PyRef;

void map_table_error(const telva_arrow::TableDiffError& error) noexcept {
  PyObject* cls = PyExc_ValueError;
  if (error.kind() == telva_arrow::TableDiffError::Kind::NestingTooDeep) {
    cls = runtime::max_depth_error();
    if (cls == nullptr) return;
  }
  try {
    runtime::raise_message(cls, error.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

void raise_status(PyObject* cls, const arrow::Status& status) noexcept {
  try {
    runtime::raise_message(cls, status.ToString());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

void raise_arrow_failure(PyObject* cls, const telva_arrow::TableDiffError& read) noexcept {
  try {
    runtime::raise_message(cls, read.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

void raise_not_an_instance(PyObject* value, std::string_view expected) noexcept {
  try {
    std::string message;
    if (value == Py_None) {
      message = "'None' is not an instance of '";
    } else {
      // The name is a new reference, held by PyRef so that the early returns and a throwing append
      // both drop it.
      PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
      if (!qualname) return;
      Py_ssize_t size = 0;
      // The UTF-8 text belongs to the string object and lives only as long as `qualname`, so it is
      // copied into the message here. A null leaves the interpreter's own exception pending.
      const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
      if (text == nullptr) return;
      message.append("'").append(text, static_cast<std::size_t>(size));
      message.append("' object is not an instance of '");
    }
    message.append(expected).append("'");
    runtime::raise_message(PyExc_TypeError, message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

void raise_not_a_capsule(PyObject* value) noexcept {
  raise_not_an_instance(value, "PyCapsule");
}

}  // namespace varnel::table_diff
