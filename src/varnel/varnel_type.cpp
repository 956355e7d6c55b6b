/*
 * Makes the varnel.Varnel type from a static spec on first use and hands out that one object on
 * later calls. Its constructor binds and reads the arguments before anything else, so a bad call
 * fails on its arguments; a good one ends in RuntimeError, and no instance comes out of it.
 */
#include "varnel/varnel_type.hpp"

#include "varnel/arguments.hpp"
#include "varnel/docstrings.hpp"
#include "varnel/errors.hpp"
#include "varnel/py_ref.hpp"

namespace varnel::varnel_type {

namespace {

// Only the object header, so an instance owns nothing that would need a dealloc slot.
struct VarnelObject {
  PyObject_HEAD
};

PyObject* varnel_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  VARNEL_GUARD_BOUNDARY(
      {
        PyObject* t1 = nullptr;
        PyObject* t2 = nullptr;
        PyObject* ignore_order = nullptr;
        PyObject* max_depth = nullptr;
        if (!arguments::bind(args, kwargs, "__new__", "t1", "t2", t1, t2, ignore_order,
                             max_depth)) {
          return nullptr;
        }
        arguments::DiffOptions options;
        if (!arguments::read_options(ignore_order, max_depth, options)) return nullptr;
        PyErr_SetString(PyExc_RuntimeError,
                        "varnel's value diff engine is not part of this build yet");
        return nullptr;
      },
      return nullptr)
}

PyObject* to_json(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_RuntimeError, "varnel's value diff engine is not part of this build yet");
  return nullptr;
}

PyObject* to_dict(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_RuntimeError, "varnel's value diff engine is not part of this build yet");
  return nullptr;
}

PyMethodDef methods[] = {
    {"to_json", to_json, METH_NOARGS, docstrings::kToJson},
    {"to_dict", to_dict, METH_NOARGS, docstrings::kToDict},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::kVarnel)},
    {Py_tp_new, reinterpret_cast<void*>(varnel_new)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec spec = {"varnel.Varnel", sizeof(VarnelObject), 0, Py_TPFLAGS_DEFAULT, slots};

// Never released: the class lives as long as the process.
PyObject* type_cell = nullptr;

}  // namespace

// The cell keeps the one reference that creation returned, so callers get it borrowed. A failed
// creation leaves the cell null, and the next call tries again.
PyObject* type() noexcept {
  if (type_cell != nullptr) return type_cell;
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return nullptr;
  // Creating the type may run Python code that lets another thread create it first.
  if (type_cell != nullptr) {
    // The type already in the cell may be in use, so it stays and this one is dropped.
    Py_DECREF(created);
    return type_cell;
  }
  type_cell = created;
  return created;
}

}  // namespace varnel::varnel_type
