// An interpreter embedded in the test program, for tests of the binding's own code, and a reader
// of the Python error an entry point left behind.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel_test {

// Starts the interpreter once before the first test; the main thread keeps its lock, as a call
// from Python into the module would.
class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};

inline ::testing::Environment* const embedded_python =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// The text of a str object, or "<not a str>".
inline std::string text_of(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return "<not a str>";
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(object, &size);
  if (chars == nullptr) {
    PyErr_Clear();
    return "<not a str>";
  }
  return std::string(chars, static_cast<std::size_t>(size));
}

// A Python error as the tests look at it.
struct PendingError {
  std::string type;     // the class's __name__; empty when no error was set
  std::string message;  // str() of the exception
  std::vector<std::string> notes;
};

// Takes the pending error out of the interpreter, which is left without one.
inline PendingError take_error() {
  PendingError out;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return out;
  PyErr_NormalizeException(&type, &value, &traceback);
  out.type = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  PyObject* shown = PyObject_Str(value);
  out.message = text_of(shown);
  Py_XDECREF(shown);
  PyObject* notes = PyObject_GetAttrString(value, "__notes__");
  if (notes == nullptr) {
    PyErr_Clear();
  } else {
    for (Py_ssize_t i = 0; i < PyList_Size(notes); ++i) {
      out.notes.push_back(text_of(PyList_GetItem(notes, i)));
    }
    Py_DECREF(notes);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

}  // namespace varnel_test
