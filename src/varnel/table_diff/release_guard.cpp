#include "varnel/table_diff/release_guard.hpp"

#include <Python.h>

#include <thread>

namespace varnel::table_diff {

namespace {

// The interpreter's pending exception, set aside for the life of the object and put back at its
// end; anything a callback raised meanwhile is dropped. Used only on the thread that wrapped the
// struct, the diff worker, which is attached to the interpreter; ensuring it costs nothing there.
class KeptError {
 public:
  KeptError() : state_(PyGILState_Ensure()) { PyErr_Fetch(&type_, &value_, &traceback_); }
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;
  ~KeptError() {
    PyErr_Restore(type_, value_, traceback_);
    PyGILState_Release(state_);
  }

 private:
  PyGILState_STATE state_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// The producer's struct, moved aside, and the thread whose pending exception its release must
// keep. A struct released on another thread (a slice dropped by an engine thread) has no pending
// exception of ours to keep, and that thread may not take the interpreter while the diff worker
// waits for it.
template <typename Struct>
struct Producers {
  Struct producers;
  std::thread::id owner;
};

template <typename Struct>
void release_producers(Struct* wrapper) {
  auto* held = static_cast<Producers<Struct>*>(wrapper->private_data);
  Struct* producers = &held->producers;
  if (producers->release != nullptr) {
    if (std::this_thread::get_id() == held->owner) {
      KeptError kept;
      producers->release(producers);
    } else {
      producers->release(producers);
    }
  }
  delete held;
  wrapper->private_data = nullptr;
  wrapper->release = nullptr;
}

// Moves the producer's struct aside and makes `in_place` the wrapper around it: a copy whose
// release is ours and whose private data is the producer's struct.
template <typename Struct>
void wrap(Struct* in_place) {
  auto* held = new Producers<Struct>{*in_place, std::this_thread::get_id()};
  in_place->private_data = held;
  in_place->release = &release_producers<Struct>;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* producers = &static_cast<Producers<ArrowArrayStream>*>(stream->private_data)->producers;
  const int code = producers->get_schema(producers, out);
  if (code == 0) guard_release(out);
  return code;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* producers = &static_cast<Producers<ArrowArrayStream>*>(stream->private_data)->producers;
  const int code = producers->get_next(producers, out);
  if (code == 0) guard_release(out);
  return code;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* producers = &static_cast<Producers<ArrowArrayStream>*>(stream->private_data)->producers;
  return producers->get_last_error != nullptr ? producers->get_last_error(producers) : nullptr;
}

}  // namespace

void guard_release(ArrowArray* array) {
  if (array->release != nullptr) wrap(array);
}

void guard_release(ArrowSchema* schema) {
  if (schema->release != nullptr) wrap(schema);
}

void guard_release(ArrowArrayStream* stream) {
  if (stream->release == nullptr) return;
  wrap(stream);
  // A callback the producer left null stays null, so that the stream's reader refuses it as it
  // refuses any producer's; the wrappers call the producer's without a look.
  if (stream->get_schema != nullptr) stream->get_schema = &stream_get_schema;
  if (stream->get_next != nullptr) stream->get_next = &stream_get_next;
  stream->get_last_error = &stream_get_last_error;
}

}  // namespace varnel::table_diff
