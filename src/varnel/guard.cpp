#include "varnel/guard.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

#include "telva_core/check.hpp"
#include "varnel/errors.hpp"
#include "varnel/py_ref.hpp"

namespace varnel::guard {

namespace {

struct WorkerStart {
  void (*body)(void*) = nullptr;
  void* context = nullptr;
  bool panicked = false;
  // The message of a broken invariant that ended the job; empty for any other exception.
  std::string broken_check;
};

void* worker_main(void* raw) {
  auto* start = static_cast<WorkerStart*>(raw);
  // Best effort: a thread without its name still does its work.
  pthread_setname_np(pthread_self(), kWorkerName);
  try {
    start->body(start->context);
  } catch (const telva_core::InternalError& error) {
    start->panicked = true;
    // Only the check's own text crosses back: it names the invariant and its place and holds
    // nothing of the user's data. Without memory for it the panic is still reported.
    try {
      start->broken_check = error.what();
    } catch (...) {
    }
  } catch (...) {
    // Any other payload is dropped; the caller only learns that the job unwound.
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
  WorkerStart start;
  start.body = body;
  start.context = context;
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
    // The message stays the same for every panic; a broken check is named in a note.
    if (!start.broken_check.empty()) errors::add_note(start.broken_check);
    return false;
  }
  return true;
}

}  // namespace varnel::guard
