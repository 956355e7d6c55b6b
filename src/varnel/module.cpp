// Entry point of the `varnel` extension module (multi-phase initialisation, stable ABI).
#include <Python.h>

#include <cstdint>

#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/worker.hpp"
#include "varnel/table_diff/arrow_table.hpp"
#include "varnel/table_diff/diff_tables.hpp"
#include "varnel/table_diff/table_diff.hpp"
#include "varnel/value_diff/diff_json.hpp"
#include "varnel/value_diff/full_path_switch.hpp"
#include "varnel/value_diff/varnel_type.hpp"

namespace varnel {

using runtime::PyRef;

namespace {

constexpr const char* kVersion = "0.14.0";

// Appends the name to the module's `__all__` (creating the list on first use), then sets the
// attribute. `value` may be null when producing it failed, which ends the execution step.
bool add(PyObject* module, const char* name, PyRef value) {
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// A function object bound to the module, added under its own `__name__`.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  const char* name_text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (name_text == nullptr) return false;
  return add(module, name_text, std::move(function));
}

// A function the tests use, bound to the module but kept out of `__all__`.
bool add_private_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  return PyObject_SetAttrString(module, def->ml_name, function.get()) == 0;
}

bool fill(PyObject* module) {
  return add(module, "Varnel", PyRef::borrow(value_diff::varnel_type())) &&
         add(module, "TableDiff", PyRef::borrow(table_diff::table_diff_type())) &&
         add(module, "ArrowTable", PyRef::borrow(table_diff::arrow_table_type())) &&
         add_function(module, table_diff::diff_tables_def()) &&
         add_function(module, value_diff::diff_json_def()) &&
         add(module, "MaxDepthError", PyRef::borrow(runtime::max_depth_error())) &&
         add(module, "MAX_DEPTH_CEILING",
             PyRef::steal(PyLong_FromUnsignedLongLong(runtime::kMaxDepthCeiling))) &&
         add(module, "__version__", PyRef::steal(PyUnicode_FromString(kVersion))) &&
         add_private_function(module, value_diff::full_path_switch_def()) &&
         add_private_function(module, table_diff::held_budget_def());
}

int exec_module(PyObject* module) {
  if (module == nullptr) return -1;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "varnel: module execution step was not given a module");
    return -1;
  }
  VARNEL_GUARD_BOUNDARY({ return fill(module) ? 0 : -1; }, return -1)
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "varnel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace varnel

PyMODINIT_FUNC PyInit_varnel() {
  return PyModuleDef_Init(&varnel::module_def);
}
