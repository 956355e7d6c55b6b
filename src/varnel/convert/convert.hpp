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
#include "varnel/runtime/signal_stop.hpp"

namespace varnel::convert {

struct Converted {
  telva_core::value::Value value;
  // A str value or a string dict key / attribute name held a lone surrogate.
  bool saw_wtf8 = false;
  // Levels below the root that the value's deepest node lies (0 for a leaf or empty container).
  std::size_t height = 0;
};

// Converts one Python object tree. On failure returns nothing with the Python error set. With a
// `stop` (of a reading phase: the lock is never lent) the conversion polls it now and then, and
// what a signal handler raises ends it; so do the handlers the phase noted, with no error set,
// for the caller to run once it has let go of the conversion. A conversion on demand during a
// diff leaves that to the diff: there a handler's exception would be taken for the object's own
// conversion error.
std::optional<Converted> to_value(PyObject* object, std::size_t max_depth, Held& held,
                                  runtime::SignalStop* stop = nullptr);

// A new Python object equal to the value (containers restored to their builtin kinds, objects as
// dicts). On failure returns null with the Python error set. With a `stop` the conversion polls
// it now and then, and what a signal handler raises ends it; the value must stay alive and
// unchanged meanwhile.
runtime::PyRef value_to_pyobject(const telva_core::value::Value& value,
                                 runtime::SignalStop* stop = nullptr);

}  // namespace varnel::convert
