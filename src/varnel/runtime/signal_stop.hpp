// Ctrl-C during an engine run: the interpreter's signal handlers run now and then, and the
// exception one raises ends the run.
#pragma once

#include "telva_base/cancellation.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::runtime {

// Ctrl-C for one engine run. A run on the calling thread looks for signals itself now and then:
// its poll runs the interpreter's signal handlers there, under the lock that thread holds. A run
// on the worker is cancelled by the caller, who wakes now and then while it waits to run them
// (see run_raw). Either way the exception a handler raised is put aside while the run unwinds (a
// resolver may still run Python code meanwhile) and raised once it has ended, in place of
// whatever the run produced.
class SignalStop {
 public:
  SignalStop() noexcept = default;
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The cancellation of a run on the calling thread, and of one on the worker.
  telva_base::Cancellation* on_calling_thread() noexcept { return &calling_thread_; }
  telva_base::Cancellation* on_worker() noexcept { return &worker_; }

  // Runs the signal handlers (the caller holds the lock, on the thread that called varnel); true
  // when one has raised, now or before: its exception is kept and the worker's run cancelled.
  // Python runs handlers on its main thread only; elsewhere this finds nothing.
  bool check_signals() noexcept;
  bool raised() const noexcept { return static_cast<bool>(raised_); }
  // Makes the kept exception the current error again.
  void restore() const noexcept { raised_.restore(); }

 private:
  static bool poll(void* self) noexcept { return static_cast<SignalStop*>(self)->check_signals(); }

  PythonError raised_;
  telva_base::Cancellation calling_thread_{&SignalStop::poll, this};
  telva_base::Cancellation worker_;
};

}  // namespace varnel::runtime
