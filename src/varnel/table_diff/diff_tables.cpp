#include "varnel/table_diff/diff_tables.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/telva_arrow.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"
#include "varnel/runtime/worker.hpp"
#include "varnel/table_diff/docstrings.hpp"
#include "varnel/table_diff/errors.hpp"
#include "varnel/table_diff/spool_input.hpp"
#include "varnel/table_diff/table_diff.hpp"

namespace varnel::table_diff {

using runtime::GilEnsure;
using runtime::PyRef;

namespace {

// The bytes of imported batches both inputs of one diff may keep in place instead of spooling
// them: the engine's rule (`HeldBudget::for_diff`), or what a test set through
// `_set_held_bytes_budget`; kUnset leaves it to the engine.
constexpr std::uint64_t kUnset = ~std::uint64_t{0};
std::atomic<std::uint64_t> budget_for_test{kUnset};

HeldBudget held_bytes_budget() {
  const std::uint64_t set = budget_for_test.load(std::memory_order_relaxed);
  return set != kUnset ? HeldBudget(set) : HeldBudget::for_diff();
}

PyObject* set_held_bytes_budget(PyObject*, PyObject* value) {
  VARNEL_GUARD_BOUNDARY(
      {
        std::uint64_t next = kUnset;
        if (value != Py_None) {
          next = PyLong_AsUnsignedLongLong(value);
          if (next == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return nullptr;
        }
        const std::uint64_t previous = budget_for_test.exchange(next);
        if (previous == kUnset) Py_RETURN_NONE;
        return PyLong_FromUnsignedLongLong(previous);
      },
      return nullptr)
}

PyMethodDef budget_method = {
    "_set_held_bytes_budget",
    set_held_bytes_budget,
    METH_O,
    "Internal test aid: the bytes that the imported batches a table diff keeps in memory instead "
    "of "
    "spooling them and the engine's own memory for the rows read may take together (None: half "
    "the memory available); returns the previous setting.",
};

// The key's length only pre-sizes the list of names; a sequence may report any length
// (range(10**17) does, truthfully), so the hint is capped and the names are counted by iterating.
constexpr Py_ssize_t kKeyCapacityHint = 64;

// What the worker hands back: a result or an exception. Its Python references are made with the
// lock held on the worker and released by the caller, which holds the lock again by then.
struct JobOutcome {
  std::optional<DiffResult> result;
  runtime::PythonError error;
};

struct DiffJob {
  // The key and the thread count, which the intake and the diff both use.
  telva_arrow::plan::TableDiffOptions options;
  // Borrowed: the caller keeps both alive until the worker is joined.
  PyObject* left;
  PyObject* right;

  JobOutcome operator()() {
    // Attached for the whole run: Python code of the inputs' producers runs on this thread.
    GilEnsure attached;
    JobOutcome outcome;
    run(outcome);
    if (PyErr_Occurred()) outcome.error = runtime::PythonError::fetch();
    return outcome;
  }

  // Leaves either a result or a pending exception. Every path past the spooling of the left input
  // drops the right input, then the left one, closing their spool files before the worker
  // detaches.
  void run(JobOutcome& outcome) {
    HeldBudget budget = held_bytes_budget();
    std::unique_ptr<SpooledInput> left_input = spool_input(left, {options.threads, budget});
    if (!left_input) return;
    std::unique_ptr<SpooledInput> right_input =
        spool_input(right, {options.threads, budget, left_input.get()});
    if (!right_input) return;
    // The right's producer ran while the left was held: what both still hold is checked again.
    if (auto fitted = telva_arrow::intake::fit_budget(budget, *left_input, *right_input);
        !fitted.ok()) {
      raise_intake_error(fitted.error());
      return;
    }
    auto diff = telva_arrow::diff_inputs(*left_input, *right_input, options);
    if (!diff.ok()) {
      map_table_error(diff.error());
      return;
    }
    auto schema_batch = diff->schema_record_batch();
    if (!schema_batch.ok()) {
      raise_status(PyExc_ValueError, schema_batch.status());
      return;
    }
    outcome.result = DiffResult{std::move(*diff), std::move(*schema_batch)};
  }
};

// The names of `key`, or nothing with TypeError (or the iteration's own error) set.
std::optional<std::vector<std::string>> read_key(PyObject* key) {
  if (PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError,
                    "key must be a list of column names, e.g. key=[\"id\"], not a single string");
    return std::nullopt;
  }
  if (!PySequence_Check(key)) {
    raise_not_an_instance(key, "Sequence");
    return std::nullopt;
  }
  Py_ssize_t hint = PySequence_Size(key);
  if (hint < 0) {
    // The length is only a hint; an error that is not an Exception still stops the call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    PyErr_Clear();
    hint = 0;
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::min(hint, kKeyCapacityHint)));
  PyRef iterator = PyRef::steal(PyObject_GetIter(key));
  if (!iterator) return std::nullopt;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_not_an_instance(item.get(), "str");
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (text == nullptr) return std::nullopt;
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return names;
}

PyObject* diff_tables_impl(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"left", "right", "key", "threads", nullptr};
  PyObject* left = nullptr;
  PyObject* right = nullptr;
  PyObject* key = nullptr;
  PyObject* threads = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:diff_tables", const_cast<char**>(keywords),
                                   &left, &right, &key, &threads)) {
    return nullptr;
  }
  // The argument parser cannot require a keyword-only argument; this is its wording.
  if (key == nullptr) {
    PyErr_SetString(PyExc_TypeError, "diff_tables() missing required keyword-only argument: 'key'");
    return nullptr;
  }
  const bool explicit_threads = threads != nullptr && threads != Py_None;
  long long thread_count = 0;
  if (explicit_threads) {
    thread_count = PyLong_AsLongLong(threads);
    if (thread_count == -1 && PyErr_Occurred()) {
      runtime::note_argument("threads");
      return nullptr;
    }
  }
  std::optional<std::vector<std::string>> names = read_key(key);
  if (!names) return nullptr;
  if (explicit_threads && thread_count < 1) {
    PyErr_Format(PyExc_ValueError,
                 "threads must be a positive integer (or None for the default), got %lld",
                 thread_count);
    return nullptr;
  }
  // The engine holds the limit; its refusal is reported as this argument's error. A count given
  // replaces the default without the processor count being read.
  auto options = telva_arrow::plan::TableDiffOptions::make(
      std::move(*names), static_cast<std::uint64_t>(thread_count));
  if (!options.ok()) {
    PyErr_Format(PyExc_ValueError, "threads must not exceed %llu, got %lld",
                 static_cast<unsigned long long>(options.error().limit()), thread_count);
    return nullptr;
  }

  // The inputs are read only on the worker; these references keep them alive until it is joined.
  PyRef left_ref = PyRef::borrow(left);
  PyRef right_ref = PyRef::borrow(right);
  DiffJob job{std::move(*options), left_ref.get(), right_ref.get()};
  std::optional<JobOutcome> outcome = runtime::run_on_worker(job);
  if (!outcome) return nullptr;
  if (outcome->error) {
    outcome->error.restore();
    return nullptr;
  }
  if (!outcome->result) {
    PyErr_SetString(PyExc_RuntimeError,
                    "internal error: the table diff ended with neither a result nor an exception");
    return nullptr;
  }
  return new_table_diff(std::move(*outcome->result));
}

PyObject* diff_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  VARNEL_GUARD_BOUNDARY({ return diff_tables_impl(args, kwargs); }, return nullptr)
}

PyMethodDef diff_tables_method = {
    "diff_tables",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diff_tables)),
    METH_VARARGS | METH_KEYWORDS,
    docstrings::kDiffTables,
};

}  // namespace

PyMethodDef* diff_tables_def() noexcept {
  return &diff_tables_method;
}

PyMethodDef* held_budget_def() noexcept {
  return &budget_method;
}

}  // namespace varnel::table_diff
