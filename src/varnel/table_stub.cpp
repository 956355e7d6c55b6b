/*
 * Supplies a `diff_tables` that raises NotImplementedError on every call and two bare classes that
 * Python code cannot instantiate. Each class is made through type_once with a cell of its own,
 * while the function is handed out as a method definition.
 */
#include "varnel/table_stub.hpp"

#include "varnel/type_cell.hpp"

namespace varnel::table_stub {

namespace {

// The arguments are not looked at, so a call with wrong ones raises NotImplementedError too, not
// TypeError.
PyObject* diff_tables(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError,
                  "varnel.diff_tables is not available in this build: the table diff has not "
                  "been built yet");
  return nullptr;
}

// The function takes a third, keyword argument that PyCFunction lacks; METH_KEYWORDS makes the
// interpreter pass it. The text before "--" in the docstring becomes the signature that
// introspection shows.
PyMethodDef diff_tables_method = {
    "diff_tables",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diff_tables)),
    METH_VARARGS | METH_KEYWORDS,
    "diff_tables(left, right, *, key, threads=None)\n--\n\n"
    "Diff two Arrow tables row by row under a primary key (not available in this build).",
};

PyType_Slot table_diff_slots[] = {
    {Py_tp_doc, const_cast<char*>("The result of diff_tables (not available in this build).")},
    {0, nullptr},
};

PyType_Slot arrow_table_slots[] = {
    {Py_tp_doc, const_cast<char*>("One member of a TableDiff (not available in this build).")},
    {0, nullptr},
};

// Instances are only ever made by the table diff itself, never by Python code.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The instance size is a bare object header, as neither class has fields.
PyType_Spec table_diff_spec = {"varnel.TableDiff", sizeof(PyObject), 0, kFlags, table_diff_slots};
PyType_Spec arrow_table_spec = {"varnel.ArrowTable", sizeof(PyObject), 0, kFlags,
                                arrow_table_slots};

PyObject* table_diff_cell = nullptr;
PyObject* arrow_table_cell = nullptr;

}  // namespace

PyObject* table_diff_type() noexcept {
  return type_once(table_diff_cell, table_diff_spec);
}

PyObject* arrow_table_type() noexcept {
  return type_once(arrow_table_cell, arrow_table_spec);
}

// A function object keeps this pointer, so the definition must outlive it, which static storage
// ensures.
PyMethodDef* diff_tables_def() noexcept {
  return &diff_tables_method;
}

}  // namespace varnel::table_stub
