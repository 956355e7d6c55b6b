// Ctrl-C during a long call, and turns for other Python threads: the interpreter's signal handlers
// run now and then, the exception one raises ends the call, and a call that holds the interpreter
// lock for long lends it to other threads now and then, except while it reads Python objects.
#pragma once

#include <chrono>
#include <cstdint>

#include "telva_base/cancellation.hpp"
#include "varnel/runtime/python_error.hpp"
#include "varnel/runtime/reading_phase.hpp"

namespace varnel::runtime {

// How long the calling thread keeps the interpreter lock while it works before it gives other
// Python threads a turn: twice the interpreter's default switch interval (5 ms). A thread waiting
// for the lock asks for it once it has waited a whole interval without the lock changing hands,
// and only then does a release hand the lock over instead of taking it straight back; turns at
// every interval would restart that wait each time.
inline constexpr std::chrono::milliseconds kLockTurn{10};

// How many times, in the whole process, work lent the lock to other threads (SignalStop's turns),
// whose Python code may have changed any object meanwhile. Read with the lock held.
std::uint64_t lock_turns_lent() noexcept;

// Ctrl-C for one stretch of work (a conversion, an engine run, the Python objects of a report).
// Work on the calling thread looks for signals itself now and then: its poll lends the lock to
// other threads once it has held it for kLockTurn and runs the interpreter's signal handlers
// there. A run on the worker is cancelled by the caller, who wakes now and then while it waits to
// run them (see run_raw). Either way the exception a handler raised is put aside while the work
// unwinds (a resolver may still run Python code meanwhile) and raised once it has ended, in place
// of whatever the work produced.
//
// Work that reads Python objects (a fast path's walk, the conversion of the inputs) takes a stop of
// its ReadingPhase: its look never lends the lock, and a handler of the program's own that the
// interpreter calls there is only noted by the phase, which has the work stop and let go of what
// it read before the handler runs.
class SignalStop {
 public:
  // What a run stopped through either cancellation leaves behind is freed on the releaser's thread.
  SignalStop() noexcept;
  // The stop of one attempt of a phase that reads Python objects.
  explicit SignalStop(ReadingPhase& reading) noexcept;
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The cancellation of work on the calling thread, and of a run on the worker. Work that polls
  // the first may only keep, across a look, what stays valid while other Python code runs: its
  // own references, never borrowed ones. Work of a reading phase runs no other Python code there
  // but the interpreter's own SIGINT handler, which only raises.
  telva_base::Cancellation* on_calling_thread() noexcept { return &calling_thread_; }
  telva_base::Cancellation* on_worker() noexcept { return &worker_; }

  // Runs the signal handlers (the caller holds the lock, on the thread that called varnel); true
  // when one has raised, now or before: its exception is kept and the worker's run cancelled.
  // Python runs handlers on its main thread only; elsewhere this finds nothing.
  bool check_signals() noexcept;
  // The look of work on the calling thread: a turn for other threads when one is due, then
  // check_signals; in a reading phase, no turn, and true too when the handlers it noted are due.
  bool poll_holding_lock() noexcept;
  bool raised() const noexcept { return static_cast<bool>(raised_); }
  // Makes the kept exception the current error again.
  void restore() const noexcept { raised_.restore(); }

 private:
  static bool poll(void* self) noexcept {
    return static_cast<SignalStop*>(self)->poll_holding_lock();
  }

  PythonError raised_;
  ReadingPhase* reading_ = nullptr;
  std::chrono::steady_clock::time_point turn_due_ = std::chrono::steady_clock::now() + kLockTurn;
  telva_base::Cancellation calling_thread_{&SignalStop::poll, this};
  telva_base::Cancellation worker_;
};

}  // namespace varnel::runtime
