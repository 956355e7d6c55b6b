// The signal handlers of a phase that reads Python objects, inside an embedded interpreter on its
// main thread: a handler of the program's own is only noted while the phase reads, runs once the
// phase has let go, is put off after the phase started over once (but SIGINT's), and is the
// program's own again afterwards, with the signal's disposition as the program left it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "varnel/python_test_support.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/reading_phase.hpp"

namespace varnel::runtime {
namespace {

using varnel_test::take_error;

// Runs Python statements in the test's namespace; false with the error left set.
class ReadingPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_ = PyRef::steal(PyDict_New());
    ASSERT_TRUE(globals_);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    ASSERT_TRUE(
        run("import _signal\n"
            "calls = []\n"
            "def usr1(signum, frame):\n"
            "    calls.append(('usr1', signum))\n"
            "def usr2(signum, frame):\n"
            "    calls.append(('usr2', signum))\n"
            "def sigint(signum, frame):\n"
            "    calls.append(('int', signum))\n"
            "previous = [_signal.getsignal(s) for s in (_signal.SIGUSR1, _signal.SIGUSR2,"
            " _signal.SIGINT)]\n"
            "_signal.signal(_signal.SIGUSR1, usr1)\n"
            "_signal.signal(_signal.SIGUSR2, usr2)\n"));
  }
  void TearDown() override {
    ASSERT_TRUE(
        run("for s, h in zip((_signal.SIGUSR1, _signal.SIGUSR2, _signal.SIGINT),"
            " previous):\n"
            "    if h is not None:\n"
            "        _signal.signal(s, h)\n"));
  }

  bool run(const char* code) {
    PyRef result = PyRef::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
    return static_cast<bool>(result);
  }
  // repr() of an expression.
  std::string shown(const char* expression) {
    PyRef result =
        PyRef::steal(PyRun_String(expression, Py_eval_input, globals_.get(), globals_.get()));
    if (!result) return "<error " + take_error().message + ">";
    PyRef text = PyRef::steal(PyObject_Repr(result.get()));
    return varnel_test::text_of(text.get());
  }
  // How many handler calls were recorded, read without running Python code (which would let the
  // interpreter run the handlers of signals that arrived).
  Py_ssize_t calls_made() { return PyList_Size(PyDict_GetItemString(globals_.get(), "calls")); }
  // A signal arriving, then the look at which the interpreter runs its handler.
  static void arrive_and_look(int signum) {
    ASSERT_EQ(PyErr_SetInterruptEx(signum), 0);
    ASSERT_EQ(PyErr_CheckSignals(), 0);
  }

  PyRef globals_;
};

TEST_F(ReadingPhaseTest, AHandlerRunsOnlyOnceThePhaseHasLetGo) {
  ReadingPhase reading;
  ASSERT_TRUE(reading.begin());
  // The program sees a stand-in while the phase reads.
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR1) is usr1"), "False");
  arrive_and_look(SIGUSR1);
  EXPECT_EQ(shown("calls"), "[]");
  EXPECT_TRUE(reading.handlers_due());
  ASSERT_TRUE(reading.run_due());
  EXPECT_EQ(shown("calls"), "[('usr1', 10)]");
  EXPECT_FALSE(reading.handlers_due());
  ASSERT_TRUE(reading.end());
  EXPECT_EQ(shown("calls"), "[('usr1', 10)]");
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR1) is usr1"), "True");
}

TEST_F(ReadingPhaseTest, AfterOneStartOverOnlySigintStopsThePhase) {
  ASSERT_TRUE(run("_signal.signal(_signal.SIGINT, sigint)\n"));
  ReadingPhase reading;
  ASSERT_TRUE(reading.begin());
  arrive_and_look(SIGUSR1);
  ASSERT_TRUE(reading.handlers_due());
  ASSERT_TRUE(reading.run_due());
  // Put off until the phase ends, and run once however often they arrived.
  arrive_and_look(SIGUSR2);
  arrive_and_look(SIGUSR1);
  arrive_and_look(SIGUSR2);
  EXPECT_FALSE(reading.handlers_due());
  arrive_and_look(SIGINT);
  EXPECT_TRUE(reading.handlers_due());
  ASSERT_TRUE(reading.run_due());
  EXPECT_EQ(shown("calls"), "[('usr1', 10), ('int', 2), ('usr1', 10), ('usr2', 12)]");
  arrive_and_look(SIGUSR2);
  EXPECT_FALSE(reading.handlers_due());
  ASSERT_TRUE(reading.end());
  EXPECT_EQ(shown("calls[4:]"), "[('usr2', 12)]");
}

TEST_F(ReadingPhaseTest, WhatAHandlerRaisesEndsThePhaseAndTheRestRunLater) {
  ASSERT_TRUE(
      run("def usr1(signum, frame):\n"
          "    calls.append(('usr1', signum))\n"
          "    raise LookupError('stop reading')\n"
          "_signal.signal(_signal.SIGUSR1, usr1)\n"));
  {
    ReadingPhase reading;
    ASSERT_TRUE(reading.begin());
    arrive_and_look(SIGUSR2);
    arrive_and_look(SIGUSR1);
    ASSERT_TRUE(reading.handlers_due());
    EXPECT_FALSE(reading.run_due());
    EXPECT_EQ(calls_made(), 1);
    const varnel_test::PendingError error = take_error();
    EXPECT_EQ(error.type, "LookupError");
    EXPECT_EQ(error.message, "stop reading");
  }
  // The handler after it is the interpreter's again, at its next look.
  ASSERT_EQ(PyErr_CheckSignals(), 0);
  EXPECT_EQ(shown("calls"), "[('usr1', 10), ('usr2', 12)]");
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR1) is usr1"), "True");
}

TEST_F(ReadingPhaseTest, APhaseEndedByItsOwnErrorLeavesTheNotedHandlersToTheInterpreter) {
  {
    ReadingPhase reading;
    ASSERT_TRUE(reading.begin());
    arrive_and_look(SIGUSR1);
    PyErr_SetString(PyExc_TypeError, "unsupported");
  }
  EXPECT_EQ(calls_made(), 0);
  EXPECT_EQ(take_error().type, "TypeError");
  ASSERT_EQ(PyErr_CheckSignals(), 0);
  EXPECT_EQ(shown("calls"), "[('usr1', 10)]");
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR1) is usr1"), "True");
}

TEST_F(ReadingPhaseTest, AHandlerSetByAHandlerStays) {
  ASSERT_TRUE(
      run("def usr1(signum, frame):\n"
          "    calls.append(('usr1', signum))\n"
          "    _signal.signal(_signal.SIGUSR2, _signal.SIG_IGN)\n"
          "_signal.signal(_signal.SIGUSR1, usr1)\n"));
  ReadingPhase reading;
  ASSERT_TRUE(reading.begin());
  arrive_and_look(SIGUSR1);
  ASSERT_TRUE(reading.run_due());
  ASSERT_TRUE(reading.end());
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR2) is _signal.SIG_IGN"), "True");
  EXPECT_EQ(shown("_signal.getsignal(_signal.SIGUSR1) is usr1"), "True");
}

TEST_F(ReadingPhaseTest, TheSignalsDispositionIsPutBackAsItWas) {
  // The program chose restarted system calls for SIGUSR1, which setting a handler from Python
  // would undo.
  ASSERT_TRUE(run("_signal.siginterrupt(_signal.SIGUSR1, False)\n"));
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &before), 0);
  ASSERT_NE(before.sa_flags & SA_RESTART, 0);
  ReadingPhase reading;
  ASSERT_TRUE(reading.begin());
  struct sigaction during = {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &during), 0);
  EXPECT_EQ(during.sa_flags, before.sa_flags);
  arrive_and_look(SIGUSR1);
  ASSERT_TRUE(reading.run_due());
  ASSERT_TRUE(reading.end());
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &after), 0);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace varnel::runtime
