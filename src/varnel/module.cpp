// Entry point of the `varnel` extension module (multi-phase initialisation, stable ABI).
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.14.0";

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "varnel: module execution step was not given a module");
    return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varnel",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_varnel() { return PyModuleDef_Init(&module_def); }
