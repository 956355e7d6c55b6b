#include "varnel/runtime/reading_phase.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "varnel/runtime/type_once.hpp"

namespace varnel::runtime {

namespace {

// The interpreter's own signal module (not the Python wrapper module `signal`, whose functions
// run Python code), looked up once per process and never released; the interpreter lock
// serialises the filling.
struct SignalApi {
  PyObject* getsignal = nullptr;
  PyObject* set_handler = nullptr;
  PyObject* default_int_handler = nullptr;
  std::vector<int> signals;
  // getsignal's C function, called directly: every Varnel call asks it about every signal, and a
  // call through the generic protocol costs more than what the function itself does.
  PyCFunction getsignal_function = nullptr;
  PyObject* getsignal_self = nullptr;
  // The signal numbers as Python ints, in the order of `signals`, and the list that holds them.
  std::vector<PyObject*> numbers;
  PyObject* listed = nullptr;
};

const SignalApi* signal_api() noexcept {
  static SignalApi api;
  static bool filled = false;
  if (filled) return &api;
  PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
  if (!module) return nullptr;
  PyRef getsignal = PyRef::steal(PyObject_GetAttrString(module.get(), "getsignal"));
  PyRef set_handler = PyRef::steal(PyObject_GetAttrString(module.get(), "signal"));
  PyRef default_int_handler =
      PyRef::steal(PyObject_GetAttrString(module.get(), "default_int_handler"));
  PyRef valid = PyRef::steal(PyObject_CallMethod(module.get(), "valid_signals", nullptr));
  if (!getsignal || !set_handler || !default_int_handler || !valid) return nullptr;
  // Sorted, as the interpreter runs handlers; the list keeps its ints alive for the process's life.
  PyRef listed = PyRef::steal(PySequence_List(valid.get()));
  if (!listed || PyList_Sort(listed.get()) < 0) return nullptr;
  std::vector<int> signals;
  std::vector<PyObject*> numbers;
  try {
    for (Py_ssize_t i = 0; i < PyList_Size(listed.get()); ++i) {
      PyObject* number = PyList_GetItem(listed.get(), i);
      const long signum = PyLong_AsLong(number);
      if (signum == -1 && PyErr_Occurred()) return nullptr;
      signals.push_back(static_cast<int>(signum));
      numbers.push_back(number);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (PyCFunction_Check(getsignal.get()) && PyCFunction_GetFlags(getsignal.get()) == METH_O) {
    api.getsignal_function = PyCFunction_GetFunction(getsignal.get());
    api.getsignal_self = PyCFunction_GetSelf(getsignal.get());
  }
  api.numbers = std::move(numbers);
  api.listed = listed.release();
  api.getsignal = getsignal.release();
  api.set_handler = set_handler.release();
  api.default_int_handler = default_int_handler.release();
  api.signals = std::move(signals);
  filled = true;
  return &api;
}

// The interpreter runs handlers only on the main thread of the main interpreter. 1 there, 0
// elsewhere, -1 with the error set.
int on_main_thread() noexcept {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return 0;
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  if (!name) return -1;
  PyRef threading = PyRef::steal(PyImport_GetModule(name.get()));
  // Without the threading module no other thread was started through it: this is the one.
  if (!threading) return PyErr_Occurred() != nullptr ? -1 : 1;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

// What stands in for a program's handler while a phase reads: called by the interpreter as the
// handler would be, it notes the call for the phase. Detached from its phase, or kept by the
// program past it, it calls the handler itself.
struct NotingHandler {
  PyObject_HEAD PyObject* handler;
  ReadingPhase* phase;
  int signum;
};

NotingHandler* as_noting(PyObject* self) {
  return reinterpret_cast<NotingHandler*>(self);
}

PyObject* noting_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  NotingHandler* noting = as_noting(self);
  if (noting->handler == nullptr) Py_RETURN_NONE;
  if (noting->phase != nullptr) {
    try {
      noting->phase->note(noting->signum, noting->handler, args, kwargs);
      Py_RETURN_NONE;
    } catch (const std::bad_alloc&) {
      // Without memory to note it, the handler runs now rather than never.
    }
  }
  return PyObject_Call(noting->handler, args, kwargs);
}

int noting_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_noting(self)->handler);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int noting_clear(PyObject* self) {
  Py_CLEAR(as_noting(self)->handler);
  return 0;
}

void noting_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  noting_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyType_Slot noting_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(noting_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(noting_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(noting_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(noting_dealloc)},
    {0, nullptr},
};

PyType_Spec noting_spec = {"varnel._NotingHandler", sizeof(NotingHandler), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, noting_slots};

PyObject* noting_type_cell = nullptr;

PyRef new_noting_handler(int signum, PyObject* handler, ReadingPhase* phase) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_once(noting_type_cell, noting_spec));
  if (type == nullptr) return PyRef();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef wrapper = PyRef::steal(alloc(type, 0));
  if (!wrapper) return wrapper;
  Py_INCREF(handler);
  as_noting(wrapper.get())->handler = handler;
  as_noting(wrapper.get())->phase = phase;
  as_noting(wrapper.get())->signum = signum;
  return wrapper;
}

// Sets `handler` for `signum` through the interpreter's own call, which first runs the handlers of
// signals that arrived; false with the error set when one raised (the handler is then not set).
bool set_handler(const SignalApi& api, int signum, PyObject* handler) noexcept {
  PyRef number = PyRef::steal(PyLong_FromLong(signum));
  if (!number) return false;
  PyRef previous =
      PyRef::steal(PyObject_CallFunctionObjArgs(api.set_handler, number.get(), handler, nullptr));
  return static_cast<bool>(previous);
}

// The handler of the signal at `index` in api.signals.
PyRef handler_at(const SignalApi& api, std::size_t index) noexcept {
  PyObject* number = api.numbers[index];
  if (api.getsignal_function != nullptr) {
    return PyRef::steal(api.getsignal_function(api.getsignal_self, number));
  }
  return PyRef::steal(PyObject_CallFunctionObjArgs(api.getsignal, number, nullptr));
}

// The handler of `signum`, one of api.signals.
PyRef handler_of(const SignalApi& api, int signum) noexcept {
  const auto at = std::lower_bound(api.signals.begin(), api.signals.end(), signum);
  return handler_at(api, static_cast<std::size_t>(at - api.signals.begin()));
}

// Whether `handler` is one of the program's own, noted while a phase reads. The interpreter's
// SIGINT handler only raises KeyboardInterrupt and changes no object: it runs where it is called.
bool is_programs_own(const SignalApi& api, PyObject* handler) noexcept {
  return PyCallable_Check(handler) != 0 && handler != api.default_int_handler;
}

}  // namespace

ReadingPhase::~ReadingPhase() {
  if (wrapped_.empty() && noted_.empty()) return;
  // Whatever the call is raising stays the error; an exception that the interpreter's SIGINT
  // handler raises while the handlers are put back is dropped, as the call ends with its own.
  PythonError pending = PythonError::fetch();
  put_back();
  leave_to_interpreter(0);
  pending.restore();
}

bool ReadingPhase::begin() noexcept {
  // Signals that arrived before the phase: their handlers run as they would have before the call.
  if (PyErr_CheckSignals() != 0) return false;
  const SignalApi* api = signal_api();
  if (api == nullptr) return false;
  std::vector<int> own;
  try {
    for (std::size_t i = 0; i < api->signals.size(); ++i) {
      PyRef handler = handler_at(*api, i);
      if (!handler) return false;
      if (is_programs_own(*api, handler.get())) own.push_back(api->signals[i]);
    }
    if (own.empty()) return true;
    const int here = on_main_thread();
    if (here <= 0) return here == 0;
    wrapped_.reserve(own.size());
    for (int signum : own) {
      // Read again: a handler that ran while an earlier one was wrapped may have set another.
      PyRef handler = handler_of(*api, signum);
      if (!handler) break;
      if (!is_programs_own(*api, handler.get())) continue;
      PyRef wrapper = new_noting_handler(signum, handler.get(), this);
      if (!wrapper) break;
      Wrapped wrapped{signum, std::move(wrapper), std::move(handler), {}};
      if (sigaction(signum, nullptr, &wrapped.disposition) != 0) continue;
      if (!set_handler(*api, signum, wrapped.wrapper.get())) break;
      sigaction(signum, &wrapped.disposition, nullptr);
      wrapped_.push_back(std::move(wrapped));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  if (PyErr_Occurred() == nullptr) return true;
  // A handler that ran while one was being set raised, or a wrapper could not be made.
  PythonError error = PythonError::fetch();
  put_back();
  leave_to_interpreter(0);
  error.restore();
  return false;
}

void ReadingPhase::note(int signum, PyObject* handler, PyObject* args, PyObject* kwargs) {
  if (!put_off_ || signum == SIGINT) due_ = true;
  // A signal noted again before its handler ran is one call, as when the interpreter is slow to
  // look.
  for (const Noted& noted : noted_) {
    if (noted.signum == signum) return;
  }
  noted_.push_back(
      Noted{signum, PyRef::borrow(handler), PyRef::borrow(args), PyRef::borrow(kwargs)});
}

PythonError ReadingPhase::put_back() noexcept {
  PythonError first;
  const SignalApi* api = signal_api();
  for (auto it = wrapped_.rbegin(); api != nullptr && it != wrapped_.rend(); ++it) {
    PyRef current = handler_of(*api, it->signum);
    if (!current) {
      PythonError error = PythonError::fetch();
      if (!first) first = std::move(error);
      continue;
    }
    // A handler that ran set another one for this signal: that one stays.
    if (current.get() != it->wrapper.get()) continue;
    // Setting a handler runs the handlers of signals that arrived first; a wrapped one is noted,
    // and the interpreter's SIGINT handler may raise, which leaves the wrapper in place: set it
    // again (each raise takes one arrived signal, so this ends).
    for (std::size_t tries = 0; tries <= api->signals.size(); ++tries) {
      if (set_handler(*api, it->signum, it->handler.get())) {
        sigaction(it->signum, &it->disposition, nullptr);
        break;
      }
      PythonError error = PythonError::fetch();
      if (!first) first = std::move(error);
    }
  }
  for (Wrapped& wrapped : wrapped_) as_noting(wrapped.wrapper.get())->phase = nullptr;
  wrapped_.clear();
  return first;
}

bool ReadingPhase::run_noted() noexcept {
  std::stable_sort(noted_.begin(), noted_.end(),
                   [](const Noted& a, const Noted& b) { return a.signum < b.signum; });
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    const Noted& noted = noted_[i];
    PyRef result =
        PyRef::steal(PyObject_Call(noted.handler.get(), noted.args.get(), noted.kwargs.get()));
    if (!result) {
      PythonError error = PythonError::fetch();
      leave_to_interpreter(i + 1);
      error.restore();
      return false;
    }
  }
  noted_.clear();
  return true;
}

void ReadingPhase::leave_to_interpreter(std::size_t first) noexcept {
  for (std::size_t i = first; i < noted_.size(); ++i) PyErr_SetInterruptEx(noted_[i].signum);
  noted_.clear();
  due_ = false;
}

bool ReadingPhase::run_due() noexcept {
  if (PythonError error = put_back()) {
    leave_to_interpreter(0);
    error.restore();
    return false;
  }
  due_ = false;
  if (!run_noted()) return false;
  put_off_ = true;
  return begin();
}

bool ReadingPhase::end() noexcept {
  if (PythonError error = put_back()) {
    leave_to_interpreter(0);
    error.restore();
    return false;
  }
  due_ = false;
  return run_noted();
}

}  // namespace varnel::runtime
