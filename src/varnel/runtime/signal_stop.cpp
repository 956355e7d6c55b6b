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

bool SignalStop::poll_holding_lock() noexcept {
  if (std::chrono::steady_clock::now() >= turn_due_) {
    // A thread that has waited for the lock a switch interval has asked for it by now, and
    // releasing it hands it over; this thread then waits its own turn to take it back.
    PyThreadState* state = PyEval_SaveThread();
    PyEval_RestoreThread(state);
    turn_due_ = std::chrono::steady_clock::now() + kLockTurn;
  }
  return check_signals();
}

}  // namespace varnel::runtime
