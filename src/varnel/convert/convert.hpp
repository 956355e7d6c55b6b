// Conversion of Python object trees into values and of values back into Python objects.
//
// Both directions walk explicit stacks, so a tree nested up to MAX_DEPTH_CEILING levels converts
// on any thread without native recursion. Every function here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "telva_core/value/value.hpp"
#include "varnel/convert/held.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

struct Converted {
  telva_core::value::Value value;
  // A str value or a string dict key / attribute name held a lone surrogate.
  bool saw_wtf8 = false;
  // Levels below the root that the value's deepest node lies (0 for a leaf or empty container).
  std::size_t height = 0;
};

// Converts one Python object tree. On failure returns nothing with the Python error set. With
// `heed_signals` the conversion runs the interpreter's signal handlers now and then, and what one
// raises ends it. A conversion on demand during a diff leaves that to the diff: there a handler's
// exception would be taken for the object's own conversion error.
std::optional<Converted> to_value(PyObject* object, std::size_t max_depth, Held& held,
                                  bool heed_signals = false);

// A new Python object equal to the value (containers restored to their builtin kinds, objects as
// dicts). On failure returns null with the Python error set.
runtime::PyRef value_to_pyobject(const telva_core::value::Value& value);

}  // namespace varnel::convert
