// A Python exception held outside the interpreter's error indicator. Every place that puts an
// error aside to raise it later (a failed conversion kept for the report, a signal handler's
// exception kept while a diff unwinds, an error carried back from the worker) holds it here.
#pragma once

#include <Python.h>

#include "varnel/runtime/py_ref.hpp"

namespace varnel::runtime {

// Owns the exception's type, instance and traceback; empty when no error was pending. The
// instance is normalised and carries its traceback, so it can be shown or stored as it is.
class PythonError {
 public:
  PythonError() noexcept = default;

  // Takes the pending error, leaving the indicator clear; empty when none is set.
  static PythonError fetch() noexcept;

  explicit operator bool() const noexcept { return static_cast<bool>(type_); }
  // The exception instance (borrowed), or null when empty.
  PyObject* value() const noexcept { return value_.get(); }
  // Whether it is an Exception (as opposed to KeyboardInterrupt, SystemExit and other
  // BaseExceptions, which must never be swallowed).
  bool is_exception() const noexcept;

  // Makes this error the pending one again; the holder keeps its own references, so the same
  // error may be raised more than once.
  void restore() const noexcept;

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace varnel::runtime
