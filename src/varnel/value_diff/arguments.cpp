/*
 * Turns the raw argument tuple and keywords of a call into two borrowed inputs and a filled
 * DiffOptions. Binding comes first, then the caller's check of the inputs, then the options, and
 * the first step that fails ends the call with its Python error left set. The option readers
 * return false on failure and hand their result back through a reference.
 */
#include "varnel/value_diff/arguments.hpp"

#include <string>

#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/worker.hpp"
#include "varnel/value_diff/full_path_switch.hpp"

namespace varnel::value_diff {

using runtime::PyRef;

namespace {

using telva_core::diff::options::DEFAULT_MAX_DEPTH;
using telva_core::diff::options::DiffOptions;

// The text of a str, or the empty text for anything else; never leaves an error set.
std::string text_of(PyRef object) {
  // The parameter owns the reference until the function returns, so the borrowed UTF-8 buffer is
  // still valid when it is copied below. A null object, as from a failed attribute lookup, ends up
  // as empty text with its error cleared.
  const char* text = object && PyUnicode_Check(object.get())
                         ? PyUnicode_AsUTF8AndSize(object.get(), nullptr)
                         : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(text);
}

// numpy's boolean scalar is accepted without importing numpy: it is recognised by its type's
// module and name.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (text_of(PyRef::steal(
          PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"))) != "numpy") {
    return false;
  }
  const std::string name = text_of(PyRef::steal(PyType_GetName(type)));
  return name == "bool_" || name == "bool";
}

// Decides by type, not by truth value: 1 is refused with "'int' object is not an instance of
// 'bool'", and an explicit None is refused although an absent argument gives false.
bool read_ignore_order(PyObject* object, bool& out) {
  if (object == nullptr) {
    out = false;
    return true;
  }
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  if (object == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'bool'");
    return false;
  }
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'bool'", qualname.get());
  return false;
}

// True passes PyLong_Check, since bool is a subclass of int, and reads as 1. Non-integers go
// through __index__, so 3.0 raises TypeError.
bool read_max_depth(PyObject* object, std::size_t& out) {
  if (object == nullptr || object == Py_None) {
    out = DEFAULT_MAX_DEPTH;
    return true;
  }
  PyRef integer =
      PyLong_Check(object) ? PyRef::borrow(object) : PyRef::steal(PyNumber_Index(object));
  if (!integer) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
  // The largest unsigned value is both the error mark and a legal result, so only a set error
  // tells them apart: -1 fails here with OverflowError, while 2**64 - 1 goes on to the ceiling
  // check.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// Raises the ValueError that refuses a max_depth above the ceiling.
void raise_above_ceiling(std::uint64_t max_depth) noexcept {
  PyErr_Format(PyExc_ValueError,
               "max_depth %llu exceeds varnel's ceiling of %llu; diffing values nested that deep "
               "cannot be done without risking a native stack overflow that would crash the "
               "interpreter, so it is refused up front. Reduce max_depth to at most %llu.",
               static_cast<unsigned long long>(max_depth),
               static_cast<unsigned long long>(runtime::kMaxDepthCeiling),
               static_cast<unsigned long long>(runtime::kMaxDepthCeiling));
}

bool read_options(PyObject* ignore_order, PyObject* max_depth, DiffOptions& out) {
  if (!read_ignore_order(ignore_order, out.ignore_order)) {
    runtime::note_argument("ignore_order");
    return false;
  }
  if (!read_max_depth(max_depth, out.max_depth)) {
    runtime::note_argument("max_depth");
    return false;
  }
  // The ceiling itself is accepted: 20000 passes and 20001 is refused.
  if (out.max_depth > runtime::kMaxDepthCeiling) {
    raise_above_ceiling(out.max_depth);
    return false;
  }
  // The full path is today's path throughout, the ignore-order pairing included.
  if (full_path_forced()) {
    out.pairing.search = telva_core::ignore_order::PairingOptions::Search::Exhaustive;
    out.pairing.replay_reports = false;
  }
  return true;
}

}  // namespace

std::optional<Call> bind_call(
    PyObject* args, PyObject* kwargs, const Signature& signature,
    const std::function<bool(PyObject* first, PyObject* second)>& check_inputs) {
  char* keywords[] = {const_cast<char*>(signature.first), const_cast<char*>(signature.second),
                      const_cast<char*>("ignore_order"), const_cast<char*>("max_depth"), nullptr};
  // For diff_json this gives "OO|OO:diff_json", two required objects and two optional ones.
  const std::string format = std::string("OO|OO:") + signature.function;
  Call call;
  // The parser leaves an omitted optional untouched, so null means absent, which is distinct from
  // None.
  PyObject* ignore_order = nullptr;
  PyObject* max_depth = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords, &call.first,
                                   &call.second, &ignore_order, &max_depth)) {
    return std::nullopt;
  }
  // Inputs are checked before options, so diff_json(1, "{}", ignore_order=1) complains about a.
  if (check_inputs && !check_inputs(call.first, call.second)) return std::nullopt;
  if (!read_options(ignore_order, max_depth, call.options)) return std::nullopt;
  return call;
}

}  // namespace varnel::value_diff
