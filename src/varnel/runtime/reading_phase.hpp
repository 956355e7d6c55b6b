// Signal handlers while a call reads Python objects.
//
// The fast paths' walks and the conversion of the inputs read the caller's objects directly, and
// what they read must be one state of them: a handler that changed an input halfway through would
// leave a report of a state the input never had, and one that dropped an object the reading holds
// borrowed would free memory under it. So these phases never lend the interpreter lock, and no
// handler of the program's own runs while they read. For the phase's length every handler that
// Python code installed is wrapped; when the interpreter calls one (at a look for Ctrl-C, or
// inside Python code that the conversion runs), the wrapper only notes the call. The phase then
// stops where it is and lets go of everything it read, and the noted handlers run: what one raises
// ends the call, and when all return the phase starts again from the inputs as they are now. From
// then on the phase puts off the handlers of every signal but SIGINT until it has read everything,
// so that a handler called every few milliseconds cannot keep a long phase starting over; Ctrl-C
// still stops it at once. The interpreter's own SIGINT handler, which only raises
// KeyboardInterrupt, is left in place and raises where it is called.
//
// Handlers run only on the interpreter's main thread. A phase on any other thread wraps nothing:
// it holds the lock, so the main thread cannot run one meanwhile.
#pragma once

#include <Python.h>
#include <signal.h>

#include <vector>

#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::runtime {

class ReadingPhase {
 public:
  ReadingPhase() noexcept = default;
  // A phase ended by an error: the handlers are put back and the noted ones are left to the
  // interpreter, which runs them at its next look (the call's own exception stays set).
  ~ReadingPhase();
  ReadingPhase(const ReadingPhase&) = delete;
  ReadingPhase& operator=(const ReadingPhase&) = delete;

  // Wraps the program's handlers; called with the lock held before the phase reads anything.
  // Handlers pending already run first, as they would have before the call. False with the
  // exception set when one of them raised.
  bool begin() noexcept;

  // A noted handler has to run before the phase goes on: the phase must stop and let go.
  bool handlers_due() const noexcept { return due_; }

  // After the phase stopped for handlers_due(), holding nothing it read: runs the noted handlers
  // with the program's own handlers back in place, then wraps them again. True when all returned
  // (the phase starts again from the inputs as they are now); false with the exception set.
  bool run_due() noexcept;

  // Once the phase has read everything: puts the handlers back and runs those it noted and put
  // off. False with the exception set when one raised; the call then raises it.
  bool end() noexcept;

  // A call of a wrapped handler, with the arguments the interpreter gave it.
  void note(int signum, PyObject* handler, PyObject* args, PyObject* kwargs);

 private:
  struct Wrapped {
    int signum;
    PyRef wrapper;
    PyRef handler;
    // The signal's disposition before the wrapper was set, put back with the handler: setting a
    // handler from Python resets flags such as SA_RESTART that the program may have chosen.
    struct sigaction disposition;
  };
  struct Noted {
    int signum;
    PyRef handler;
    PyRef args;
    PyRef kwargs;
  };

  // Puts the program's handlers back where the wrappers still stand, and detaches every wrapper
  // (one the program kept calls its handler directly from then on). What a handler raised
  // meanwhile is returned.
  PythonError put_back() noexcept;
  // Runs the noted handlers in signal order; false with the exception set at the first that
  // raises, the others left to the interpreter.
  bool run_noted() noexcept;
  // Hands the noted handlers from `first` on back to the interpreter, as signals that arrived.
  void leave_to_interpreter(std::size_t first) noexcept;

  std::vector<Wrapped> wrapped_;
  std::vector<Noted> noted_;
  bool due_ = false;
  // The phase started over once for handlers: only SIGINT's stop it from now on.
  bool put_off_ = false;
};

}  // namespace varnel::runtime
