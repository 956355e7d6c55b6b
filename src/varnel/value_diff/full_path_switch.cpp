/*
 * Keeps one process-wide flag, set from Python and read by the diff code as it chooses a path.
 * Setting it returns the old value, so a caller can restore it.
 */
#include "varnel/value_diff/full_path_switch.hpp"

#include <atomic>

#include "varnel/runtime/errors.hpp"

namespace varnel::value_diff {

namespace {

std::atomic<bool> force_full_path{false};

// A failed truth test returns before the exchange, leaving the setting as it was.
PyObject* set_switch(PyObject*, PyObject* on) {
  VARNEL_GUARD_BOUNDARY(
      {
        const int flag = PyObject_IsTrue(on);
        if (flag < 0) return nullptr;
        const bool previous = force_full_path.exchange(flag != 0);
        return PyBool_FromLong(previous ? 1 : 0);
      },
      return nullptr)
}

PyMethodDef switch_method = {
    "_force_full_path",
    set_switch,
    METH_O,
    "Internal test aid: with a true argument every diff takes the full path and the ignore-order "
    "pairing measures every pair; returns the previous setting.",
};

}  // namespace

bool full_path_forced() noexcept {
  // Relaxed order is enough because the flag publishes no other data.
  return force_full_path.load(std::memory_order_relaxed);
}

PyMethodDef* full_path_switch_def() noexcept {
  return &switch_method;
}

}  // namespace varnel::value_diff
