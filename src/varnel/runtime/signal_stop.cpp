#include "varnel/runtime/signal_stop.hpp"

#include <Python.h>

#include <cstdint>

#include "varnel/runtime/releaser.hpp"

namespace varnel::runtime {

namespace {

// Changed and read with the lock held only.
std::uint64_t turns_lent = 0;

}  // namespace

std::uint64_t lock_turns_lent() noexcept {
  return turns_lent;
}

SignalStop::SignalStop() noexcept {
  const auto releaser = static_cast<telva_base::Cancellation::Disposer>(&release_later);
  calling_thread_.set_disposer(releaser);
  worker_.set_disposer(releaser);
}

SignalStop::SignalStop(ReadingPhase& reading) noexcept : SignalStop() {
  reading_ = &reading;
}

bool SignalStop::check_signals() noexcept {
  if (raised()) return true;
  if (PyErr_CheckSignals() == 0) return false;
  raised_ = PythonError::fetch();
  worker_.cancel();
  return true;
}

bool SignalStop::poll_holding_lock() noexcept {
  if (reading_ != nullptr) return check_signals() || reading_->handlers_due();
  if (std::chrono::steady_clock::now() >= turn_due_) {
    // A thread that has waited for the lock a switch interval has asked for it by now, and
    // releasing it hands it over; this thread then waits its own turn to take it back.
    PyThreadState* state = PyEval_SaveThread();
    PyEval_RestoreThread(state);
    ++turns_lent;
    turn_due_ = std::chrono::steady_clock::now() + kLockTurn;
  }
  return check_signals();
}

}  // namespace varnel::runtime
