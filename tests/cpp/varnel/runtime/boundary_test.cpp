// Where C++ meets the interpreter: a broken invariant, or any other C++ exception, raised inside an
// entry point or on the diff worker must become a Python exception, never unwind into CPython or
// end the process. These tests run the binding's boundary code inside an embedded interpreter.
#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "telva_base/check.hpp"
#include "varnel/python_test_support.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/worker.hpp"

namespace varnel {
namespace {

using varnel_test::PendingError;
using varnel_test::take_error;

// The check fails because rows is 3. The guard must then set the Python error and run its last
// argument, giving the null return by which C API functions report an error. Reaching
// Py_RETURN_NONE would fail the caller's assertion.
PyObject* breaks_a_check() {
  VARNEL_GUARD_BOUNDARY(
      {
        const int rows = 3;
        TELVA_CHECK(rows == 4, "rows must match");
        Py_RETURN_NONE;
      },
      return nullptr)
}

PyObject* runs_out_of_memory() {
  VARNEL_GUARD_BOUNDARY({ throw std::bad_alloc(); }, return nullptr)
}

TEST(Boundary, BrokenCheckOnTheCallingThreadIsARuntimeErrorNamingIt) {
  ASSERT_EQ(breaks_a_check(), nullptr);
  const PendingError error = take_error();
  EXPECT_EQ(error.type, "RuntimeError");
  // The match stops before the place of the failed check, which changes whenever the source moves;
  // the end of the message is compared separately.
  EXPECT_TRUE(error.message.starts_with(
      "varnel hit an internal error: rows must match (check 'rows == 4' failed at "))
      << error.message;
  EXPECT_TRUE(error.message.ends_with("; this is an internal bug, please report it"))
      << error.message;
}

TEST(Boundary, AllocationFailureIsAMemoryError) {
  ASSERT_EQ(runs_out_of_memory(), nullptr);
  EXPECT_EQ(take_error().type, "MemoryError");
}

// The same text is expected for every kind of exception on the worker; only a failed check adds
// details, in a note.
constexpr const char* kPanicked =
    "varnel's diff worker thread panicked; this is an internal bug, please report it";

TEST(Worker, BrokenCheckIsARuntimeErrorWithTheCheckInANote) {
  std::optional<int> result = runtime::run_on_worker([]() -> int {
    TELVA_CHECK(1 + 1 == 3, "arithmetic holds");
    return 0;
  });
  EXPECT_FALSE(result.has_value());
  const PendingError error = take_error();
  EXPECT_EQ(error.type, "RuntimeError");
  EXPECT_EQ(error.message, kPanicked);
  ASSERT_EQ(error.notes.size(), 1u);
  EXPECT_TRUE(
      error.notes[0].starts_with("internal error: arithmetic holds (check '1 + 1 == 3' failed at "))
      << error.notes[0];
}

// The exception's own text must not reach Python: the message has to equal kPanicked exactly, and
// there is no note.
TEST(Worker, OtherExceptionsPanicWithoutPayload) {
  std::optional<int> result =
      runtime::run_on_worker([]() -> int { throw std::runtime_error("secret payload"); });
  EXPECT_FALSE(result.has_value());
  const PendingError error = take_error();
  EXPECT_EQ(error.type, "RuntimeError");
  EXPECT_EQ(error.message, kPanicked);
  EXPECT_TRUE(error.notes.empty());
}

TEST(Worker, RunsTheJobOnANamedThreadWithoutTheLockAndHandsBackItsResult) {
  // held_lock starts as true, so the test passes only if the job really ran and stored its answer.
  struct Seen {
    std::string name;
    bool held_lock = true;
  };
  std::optional<Seen> seen = runtime::run_on_worker([] {
    Seen out;
    // Linux thread names take at most 16 bytes with the terminator, so kWorkerName must fit in 15
    // characters to compare equal.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    out.name = name;
    // PyGILState_Check answers for the calling thread, so it has to be asked inside the job.
    out.held_lock = PyGILState_Check() != 0;
    return out;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->name, runtime::kWorkerName);
  EXPECT_FALSE(seen->held_lock);
  EXPECT_FALSE(PyErr_Occurred());
  // The caller holds the lock again.
  EXPECT_TRUE(PyGILState_Check());
}

}  // namespace
}  // namespace varnel
