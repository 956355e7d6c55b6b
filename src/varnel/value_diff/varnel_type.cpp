#include "varnel/value_diff/varnel_type.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telva_core/value/value.hpp"
#include "varnel/convert/convert.hpp"
#include "varnel/convert/resolver.hpp"
#include "varnel/convert/tokens.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"
#include "varnel/runtime/releaser.hpp"
#include "varnel/runtime/signal_stop.hpp"
#include "varnel/runtime/type_once.hpp"
#include "varnel/runtime/worker.hpp"
#include "varnel/value_diff/arguments.hpp"
#include "varnel/value_diff/diff_job.hpp"
#include "varnel/value_diff/docstrings.hpp"
#include "varnel/value_diff/full_path_switch.hpp"
#include "varnel/value_diff/pair_walk.hpp"
#include "varnel/value_diff/unordered_lists.hpp"

namespace varnel::value_diff {

using runtime::PyRef;
using runtime::type_once;

namespace {

using telva_core::value::Value;

struct VarnelObject {
  PyObject_HEAD
      // The output object of the diff; never changed after construction, so methods may run on
      // several threads at once.
      Value report;
  // The report is more than 32 levels deep: its JSON is written on the worker.
  bool deep;
  // A converted string held a lone surrogate: only the own writer keeps it exactly.
  bool needs_writer;
};

VarnelObject* as_varnel(PyObject* self) {
  return reinterpret_cast<VarnelObject*>(self);
}

// The new object of the type the constructor was called on, holding the output.
PyObject* make_object(PyTypeObject* type, Output output, bool needs_writer) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  VarnelObject* object = as_varnel(self);
  new (&object->report) Value(std::move(output.value));
  object->deep = output.deep;
  object->needs_writer = needs_writer;
  return self;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::optional<Call> call = bind_call(args, kwargs, {"__new__", "t1", "t2"});
  if (!call) return nullptr;
  const telva_core::diff::options::DiffOptions& options = call->options;

  // Both inputs are read with the lock held throughout, as one state of them: no other thread runs
  // meanwhile, and a signal handler of the program's own runs only once the reading has let go of
  // what it read, after which the reading starts again (runtime::ReadingPhase).
  runtime::ReadingPhase reading;
  if (!reading.begin()) return nullptr;

  // Plain trees are settled pair by pair, and the items of two plain lists under ignore_order
  // identity by identity, without converting their equal parts; anything the walks cannot answer
  // exactly comes back here untouched and takes the full path. The walks decline every string
  // with a lone surrogate, so their output never needs the own writer.
  if (!full_path_forced()) {
    FastOutcome fast = options.ignore_order
                           ? diff_unordered_lists(call->first, call->second, options, reading)
                           : diff_by_pair_walk(call->first, call->second, options, reading);
    if (fast.kind == FastOutcome::Kind::Failed) return nullptr;
    if (fast.kind == FastOutcome::Kind::Answered) {
      return make_object(type, std::move(fast.output), false);
    }
  }

  std::optional<convert::Held> held;
  std::optional<convert::Converted> t1;
  std::optional<convert::Converted> t2;
  // From here on a call that fails (a signal handler raised, most often) frees the inputs it
  // converted away from this thread: the caller gets its exception at once.
  const auto fail = [&]() -> PyObject* {
    if (t1) runtime::release_later(std::move(*t1));
    if (t2) runtime::release_later(std::move(*t2));
    return nullptr;
  };
  for (;;) {
    held.emplace(options.max_depth);
    runtime::SignalStop stop(reading);
    t1 = convert::to_value(call->first, options.max_depth, *held, &stop);
    if (t1) t2 = convert::to_value(call->second, options.max_depth, *held, &stop);
    if (t2) break;
    if (stop.raised()) {
      stop.restore();
      return fail();
    }
    // A conversion error met after a handler was noted may be of the state the handler changes:
    // the reading starts again. An interrupt never waits for that.
    if (!reading.handlers_due()) return fail();
    if (runtime::PythonError error = runtime::PythonError::fetch();
        error && !error.is_exception()) {
      error.restore();
      return fail();
    }
    fail();
    t1.reset();
    t2.reset();
    held.reset();
    if (!reading.run_due()) return nullptr;
  }
  if (!reading.end()) return fail();

  // At most two passes: a first pass that met an on-demand value too deep for the calling
  // thread is discarded and run again on the worker, where such values can be answered.
  convert::TokenResolver tokens(*held, t1->value, t2->value);
  // A cycle target answered from the inputs holds the token that leads back to it, so the diff
  // can follow the cycle down to max_depth: inputs holding cycle tokens are diffed on the worker
  // from the start, and that pass may answer values of any depth at once.
  if (held->has_cycles()) tokens.force();
  const bool deep_inputs = is_deep(std::max(t1->height, t2->height));
  std::optional<Output> output;
  while (true) {
    output = diff_to_value(t1->value, t2->value, options, tokens.callback(),
                           tokens.forced() || deep_inputs);
    if (!output) return fail();
    if (!held->needs_worker() || tokens.forced()) break;
    tokens.force();
  }

  // An interrupt or exit request raised while a value was converted on demand must reach the
  // caller even when the report never shows that object.
  if (const runtime::PythonError* interrupt = held->pending_interrupt()) {
    interrupt->restore();
    return fail();
  }
  if (held->has_tokens()) {
    auto render = [&output]() { return convert::render_report(output->value); };
    std::optional<std::variant<Value, std::vector<convert::Unrendered>>> rendered;
    if (output->deep) {
      rendered = runtime::run_on_worker(render);
      if (!rendered) return nullptr;
    } else {
      rendered = render();
    }
    if (auto* shown = std::get_if<std::vector<convert::Unrendered>>(&*rendered)) {
      PyRef error = convert::token_error(shown->front(), *held);
      if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
      return nullptr;
    }
    Value shown = std::move(std::get<Value>(*rendered));
    const bool deep = is_deep(shown);
    output = Output{std::move(shown), deep};
  }

  const bool needs_writer = t1->saw_wtf8 || t2->saw_wtf8 || held->saw_wtf8();

  // Freeing large inputs takes a while and touches nothing of Python's: other threads run, and
  // Ctrl-C meanwhile ends the call as it does before.
  if (!runtime::release_waiting(std::make_pair(std::move(*t1), std::move(*t2)))) {
    runtime::release_later(std::move(output->value));
    return nullptr;
  }
  return make_object(type, std::move(*output), needs_writer);
}

PyObject* varnel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  VARNEL_GUARD_BOUNDARY({ return construct(type, args, kwargs); }, return nullptr)
}

// From how many findings a dropped report is freed on the releaser's thread: at millions it takes
// seconds, which a `del`, or a Ctrl-C that drops a result just made, would otherwise wait for.
// Smaller ones are freed at once, so that memory is back when the object is gone.
constexpr std::size_t kFreedElsewhereFrom = 4096;

bool many_findings(const Value& report) noexcept {
  if (!report.is_object()) return false;
  std::size_t findings = 0;
  for (const telva_core::value::ObjectEntry& category : report.as_object().entries()) {
    if (category.value.is_object()) findings += category.value.as_object().size();
    if (category.value.is_typed()) findings += category.value.items().size();
  }
  return findings >= kFreedElsewhereFrom;
}

void varnel_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Value& report = as_varnel(self)->report;
  if (many_findings(report)) runtime::release_later(std::exchange(report, Value()));
  report.~Value();
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

std::optional<std::string> json_text(PyObject* self) {
  const VarnelObject* object = as_varnel(self);
  return serialize_value(object->report, object->deep, object->needs_writer);
}

PyObject* unicode_from(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_json(PyObject* self, PyObject*) {
  VARNEL_GUARD_BOUNDARY(
      {
        std::optional<std::string> text = json_text(self);
        if (!text) return nullptr;
        return unicode_from(*text);
      },
      return nullptr)
}

PyObject* varnel_repr(PyObject* self) {
  VARNEL_GUARD_BOUNDARY(
      {
        std::optional<std::string> text = json_text(self);
        if (!text) return nullptr;
        return unicode_from("Varnel(" + *text + ")");
      },
      return nullptr)
}

PyObject* to_dict(PyObject* self, PyObject*) {
  VARNEL_GUARD_BOUNDARY(
      {
        // The objects of a large report take a while: Ctrl-C is heard and other threads run
        // meanwhile. The report never changes and the call's own reference keeps it alive.
        runtime::SignalStop stop;
        return convert::value_to_pyobject(as_varnel(self)->report, &stop).release();
      },
      return nullptr)
}

int varnel_bool(PyObject* self) {
  const Value& report = as_varnel(self)->report;
  return report.is_object() && report.as_object().empty() ? 0 : 1;
}

PyMethodDef methods[] = {
    {"to_json", to_json, METH_NOARGS, docstrings::kToJson},
    {"to_dict", to_dict, METH_NOARGS, docstrings::kToDict},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::kVarnel)},
    {Py_tp_new, reinterpret_cast<void*>(varnel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(varnel_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(varnel_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(varnel_bool)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"varnel.Varnel", sizeof(VarnelObject), 0, Py_TPFLAGS_DEFAULT, slots};

PyObject* type_cell = nullptr;

}  // namespace

PyObject* varnel_type() noexcept {
  return type_once(type_cell, spec);
}

}  // namespace varnel::value_diff
