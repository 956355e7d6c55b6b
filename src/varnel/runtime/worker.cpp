#include "varnel/runtime/worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "telva_base/check.hpp"
#include "varnel/runtime/errors.hpp"

namespace varnel::runtime {

namespace {

struct WorkerStart {
  void (*body)(void*) = nullptr;
  void* context = nullptr;
  bool panicked = false;
  // The message of a broken invariant that ended the job; empty for any other exception.
  std::string broken_check;
  // Set when the body has returned; the caller waiting with a cancellation watches it.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

void run_body(WorkerStart& start) noexcept {
  try {
    start.body(start.context);
  } catch (const telva_base::InternalError& error) {
    start.panicked = true;
    // Only the check's own text crosses back: it names the invariant and its place and holds
    // nothing of the user's data. Without memory for it the panic is still reported.
    try {
      start.broken_check = error.what();
    } catch (...) {
    }
  } catch (...) {
    // Any other payload is dropped; the caller only learns that the job unwound.
    start.panicked = true;
  }
}

void* worker_main(void* raw) {
  auto* start = static_cast<WorkerStart*>(raw);
  // Best effort: a thread without its name still does its work.
  pthread_setname_np(pthread_self(), kWorkerName);
  run_body(*start);
  {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->done = true;
  }
  start->finished.notify_one();
  return nullptr;
}

// Starts the worker; returns 0 or the error number of the failed start.
int spawn(WorkerStart& start, pthread_t& thread) noexcept {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  if (rc == 0) rc = pthread_create(&thread, &attributes, worker_main, &start);
  pthread_attr_destroy(&attributes);
  return rc;
}

// Waits for the worker to finish while the calling thread is detached (`saved` is its state).
// Between waits the caller attaches and runs the signal handlers; the first one that raises
// cancels the job. Returns with the caller detached again.
void wait_checking_signals(WorkerStart& start, SignalStop& stop, PyThreadState*& saved) noexcept {
  std::unique_lock<std::mutex> lock(start.mutex);
  const auto done = [&start] { return start.done; };
  while (!start.finished.wait_for(lock, kSignalCheckInterval, done)) {
    lock.unlock();
    // Waits for the lock while the job's resolver holds it; that only delays the check.
    PyEval_RestoreThread(saved);
    const bool raised = stop.check_signals();
    saved = PyEval_SaveThread();
    lock.lock();
    if (raised) {
      // The exception is the call's answer now; the job only has to stop and release what it
      // holds. Signals arriving meanwhile stay pending for the interpreter.
      start.finished.wait(lock, done);
      return;
    }
  }
}

}  // namespace

bool run_raw(void (*body)(void*), void* context, SignalStop* stop) noexcept {
  WorkerStart start;
  start.body = body;
  start.context = context;
  PyThreadState* saved = PyEval_SaveThread();
  pthread_t thread;
  const int spawn_error = spawn(start, thread);
  if (spawn_error == 0) {
    if (stop != nullptr) wait_checking_signals(start, *stop, saved);
    pthread_join(thread, nullptr);
  }
  PyEval_RestoreThread(saved);
  if (spawn_error != 0) {
    char buffer[256];
    const char* text = strerror_r(spawn_error, buffer, sizeof buffer);
    PyErr_Format(PyExc_RuntimeError,
                 "varnel could not spawn its diff worker thread: %s (os error %d)", text,
                 spawn_error);
    return false;
  }
  if (stop != nullptr && stop->raised()) {
    // The user asked to stop; what the job ended with, a panic included, no longer matters.
    stop->restore();
    return false;
  }
  if (start.panicked) {
    PyErr_SetString(PyExc_RuntimeError,
                    "varnel's diff worker thread panicked; this is an internal bug, please "
                    "report it");
    // The message stays the same for every panic; a broken check is named in a note.
    if (!start.broken_check.empty()) add_note(start.broken_check);
    return false;
  }
  return true;
}

}  // namespace varnel::runtime
