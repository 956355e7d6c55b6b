#include "varnel/runtime/signal_stop.hpp"

#include <Python.h>

namespace varnel::runtime {

bool SignalStop::check_signals() noexcept {
  if (raised()) return true;
  if (PyErr_CheckSignals() == 0) return false;
  raised_ = PythonError::fetch();
  worker_.cancel();
  return true;
}

}  // namespace varnel::runtime
