// The exception class of the module and the helpers that word the binding's own Python errors.
#pragma once

#include <Python.h>

#include <string_view>

#include "varnel/runtime/py_ref.hpp"

namespace varnel::runtime {

// The process-wide `varnel.MaxDepthError` class (borrowed), created on first use; null with a
// Python error set when it cannot be created.
PyObject* max_depth_error() noexcept;

// Adds `note` to the pending exception through its `add_note` method. An exception without
// `add_note` is left as it is; a failure of the note itself never replaces the error.
void add_note(std::string_view note) noexcept;

// Adds the note "while processing '<name>'" to the pending exception, so that a failed argument
// conversion keeps its own type and message.
void note_argument(const char* name) noexcept;

// The exception `cls(message)`, made but not raised; null with the error set. Messages quote dict
// keys, attribute names and paths, which may hold any character, NUL included, so they never go
// through a C format string; bytes that are not UTF-8 show as replacement characters.
PyRef new_error(PyObject* cls, std::string_view message) noexcept;

// Raises `cls` with `message`, worded as for new_error.
void raise_message(PyObject* cls, std::string_view message) noexcept;

// Raises the RuntimeError for a C++ exception that reached the interpreter boundary on the
// calling thread (MemoryError for an allocation failure); a broken invariant's message names the
// check. Call inside a catch handler.
void raise_internal_error() noexcept;

}  // namespace varnel::runtime

// Runs `body` (a statement block) and turns any C++ exception escaping it into a Python error,
// then executes `on_error` (normally a return of the failure value).
#define VARNEL_GUARD_BOUNDARY(body, on_error)  \
  try {                                        \
    body                                       \
  } catch (...) {                              \
    ::varnel::runtime::raise_internal_error(); \
    on_error;                                  \
  }
