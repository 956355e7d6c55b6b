// The arguments `Varnel(t1, t2, ignore_order=False, max_depth=None)` and
// `diff_json(a, b, ignore_order=False, max_depth=None)` share: bound, the two inputs checked by
// the caller, and the options read into the engine's DiffOptions.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>

#include "telva_core/diff/options.hpp"

namespace varnel::value_diff {

// The names one call binds its four arguments under.
struct Signature {
  const char* function;  // words CPython's binding errors
  const char* first;
  const char* second;
};

// One call's two inputs (borrowed from its arguments) and its options.
struct Call {
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  telva_core::diff::options::DiffOptions options;
};

// Binds the arguments (the first two required, `ignore_order` and `max_depth` optional, each by
// position or keyword), runs `check_inputs` on the two inputs when one is given, then reads the
// options: absent `ignore_order` is false, absent or None `max_depth` is DEFAULT_MAX_DEPTH, and a
// max_depth above the ceiling is refused before anything is converted. A failed conversion keeps
// its error and gets the argument's note. Nothing with the error set on failure.
std::optional<Call> bind_call(
    PyObject* args, PyObject* kwargs, const Signature& signature,
    const std::function<bool(PyObject* first, PyObject* second)>& check_inputs = {});

}  // namespace varnel::value_diff
