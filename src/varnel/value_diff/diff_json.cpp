#include "varnel/value_diff/diff_json.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "telva_core/diff/json_pairs.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/releaser.hpp"
#include "varnel/value_diff/arguments.hpp"
#include "varnel/value_diff/diff_job.hpp"
#include "varnel/value_diff/docstrings.hpp"
#include "varnel/value_diff/full_path_switch.hpp"

namespace varnel::value_diff {

using runtime::PyRef;

namespace {

using telva_core::value::Value;

// The UTF-8 bytes of a str argument. They are borrowed from the str, which the call's argument
// tuple keeps alive and which cannot change, so they stay valid without a copy even while the
// interpreter lock is released.
bool read_text(PyObject* object, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (qualname) {
      PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", qualname.get());
    }
    runtime::note_argument(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) {
    runtime::note_argument(name);
    return false;
  }
  out = std::string_view(bytes, static_cast<std::size_t>(size));
  return true;
}

// Parsed documents hold no tokens, so the diff's resolver never answers.
telva_core::diff::options::Resolver no_tokens() {
  return [](std::string_view) { return std::optional<telva_core::diff::options::Resolution>(); };
}

}  // namespace

std::optional<Value> parse_json(std::string_view text, const char* name, std::size_t& height,
                                runtime::SignalStop* stop) {
  // One interner per document: member names repeated across records share one text, and the
  // texts outlive the interner inside the value.
  telva_core::value::Interner interner;
  telva_base::CancellationCheck check(stop != nullptr ? stop->on_calling_thread() : nullptr);
  Value unfinished;
  auto parsed = telva_core::json::parse_json(text, interner, height, &check, &unfinished);
  if (check.stopped()) {
    // The user is waiting: what the read had built, most of a large document, is freed away
    // from this thread.
    runtime::release_later(std::move(unfinished));
    stop->restore();
    return std::nullopt;
  }
  if (!parsed.ok()) {
    runtime::raise_message(PyExc_ValueError, "failed to parse argument \"" + std::string(name) +
                                                 "\" as JSON: " + parsed.error().message());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

namespace {

PyObject* diff_json_impl(PyObject* args, PyObject* kwargs) {
  std::string_view a_text;
  std::string_view b_text;
  std::optional<Call> call =
      bind_call(args, kwargs, {"diff_json", "a", "b"}, [&](PyObject* a, PyObject* b) {
        return read_text(a, "a", a_text) && read_text(b, "b", b_text);
      });
  if (!call) return nullptr;

  // The two texts are read side by side and only the parts where they differ are built and
  // diffed; any text the scan cannot settle exactly takes the full path, which reports parse
  // errors in their order. JSON text yields no lone surrogates, so the own writer is never forced.
  // Reading the texts runs no Python code, so it looks for Ctrl-C itself and lends the lock to
  // other threads now and then; the texts stay valid meanwhile (the call's arguments hold them).
  runtime::SignalStop stop;
  if (!call->options.ignore_order && !full_path_forced()) {
    telva_base::CancellationCheck check(stop.on_calling_thread());
    std::optional<telva_core::diff::json_pairs::Scan> scan =
        telva_core::diff::json_pairs::scan(a_text, b_text, call->options.max_depth, &check);
    if (check.stopped()) {
      stop.restore();
      return nullptr;
    }
    if (scan) {
      FastOutcome fast =
          diff_pairs_to_value(scan->paths, scan->pairs, call->options, is_deep(scan->deepest));
      if (fast.kind == FastOutcome::Kind::Failed) {
        // The user is waiting: what the scan built is freed away from this thread.
        runtime::release_later(std::move(scan->pairs));
        return nullptr;
      }
      if (fast.kind == FastOutcome::Kind::Answered) {
        std::optional<std::string> text =
            serialize_value(fast.output.value, fast.output.deep, false);
        // What the scan built and the report are freed as the call ends, hearing Ctrl-C still.
        if (!text) {
          runtime::release_later(std::make_pair(std::move(*scan), std::move(fast.output.value)));
          return nullptr;
        }
        if (!runtime::release_waiting(
                std::make_pair(std::move(*scan), std::move(fast.output.value)))) {
          return nullptr;
        }
        return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
      }
    }
  }

  std::size_t first_height = 0;
  std::optional<Value> first = parse_json(a_text, "a", first_height, &stop);
  if (!first) return nullptr;
  std::size_t second_height = 0;
  std::optional<Value> second = parse_json(b_text, "b", second_height, &stop);
  // From here on a failed call (a signal handler raised, most often) frees the documents away
  // from this thread: the caller gets its exception at once.
  const auto fail = [&]() -> PyObject* {
    runtime::release_later(std::move(*first));
    if (second) runtime::release_later(std::move(*second));
    return nullptr;
  };
  if (!second) return fail();

  std::optional<Output> output = diff_to_value(*first, *second, call->options, no_tokens(),
                                               is_deep(std::max(first_height, second_height)));
  if (!output) return fail();
  // JSON text yields no lone surrogates, so the own writer is never forced here.
  std::optional<std::string> text = serialize_value(output->value, output->deep, false);
  if (!text) {
    runtime::release_later(std::move(output->value));
    return fail();
  }
  // The documents and the report are freed as the call ends, hearing Ctrl-C still.
  if (!runtime::release_waiting(
          std::make_tuple(std::move(*first), std::move(*second), std::move(output->value)))) {
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* diff_json(PyObject*, PyObject* args, PyObject* kwargs) {
  VARNEL_GUARD_BOUNDARY({ return diff_json_impl(args, kwargs); }, return nullptr)
}

PyMethodDef diff_json_method = {
    "diff_json",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diff_json)),
    METH_VARARGS | METH_KEYWORDS,
    docstrings::kDiffJson,
};

}  // namespace

PyMethodDef* diff_json_def() noexcept {
  return &diff_json_method;
}

}  // namespace varnel::value_diff
