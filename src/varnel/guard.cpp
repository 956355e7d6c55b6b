#include "varnel/guard.hpp"

#include <pthread.h>

#include <cstring>

#include "varnel/py_ref.hpp"

namespace varnel::guard {

namespace {

struct WorkerStart {
  void (*body)(void*);
  void* context;
  bool panicked;
};

void* worker_main(void* raw) {
  auto* start = static_cast<WorkerStart*>(raw);
  // Best effort: a thread without its name still does its work.
  pthread_setname_np(pthread_self(), kWorkerName);
  try {
    start->body(start->context);
  } catch (...) {
    // The payload cannot be carried into the interpreter safely; the caller only learns that the
    // job broke an invariant.
    start->panicked = true;
  }
  return nullptr;
}

// Starts and joins the worker; returns 0 or the error number of the failed start.
int spawn_and_join(WorkerStart& start) noexcept {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  if (rc == 0) {
    pthread_t thread;
    rc = pthread_create(&thread, &attributes, worker_main, &start);
    if (rc == 0) pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attributes);
  return rc;
}

}  // namespace

bool run_raw(void (*body)(void*), void* context) noexcept {
  WorkerStart start{body, context, false};
  int spawn_error = 0;
  {
    GilRelease unlocked;
    spawn_error = spawn_and_join(start);
  }
  if (spawn_error != 0) {
    char buffer[256];
    const char* text = strerror_r(spawn_error, buffer, sizeof buffer);
    PyErr_Format(PyExc_RuntimeError,
                 "varnel could not spawn its diff worker thread: %s (os error %d)", text,
                 spawn_error);
    return false;
  }
  if (start.panicked) {
    PyErr_SetString(PyExc_RuntimeError,
                    "varnel's diff worker thread panicked; this is an internal bug, please "
                    "report it");
    return false;
  }
  return true;
}

}  // namespace varnel::guard
