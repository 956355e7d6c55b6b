/*
 * Takes a `diff_json` call from the interpreter through argument binding, copying both texts into
 * C++ strings and reading the options, in that order; the first step that fails ends the call with
 * null.
 */
#include "varnel/fast_path.hpp"

#include <string>

#include "varnel/arguments.hpp"
#include "varnel/docstrings.hpp"
#include "varnel/errors.hpp"
#include "varnel/py_ref.hpp"

namespace varnel::fast_path {

namespace {

// The UTF-8 bytes of a str argument, copied so that nothing Python-owned is read later.
bool read_text(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object)) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    // If even the type's name cannot be fetched, that failure stays pending and receives the
    // argument note instead.
    if (qualname) {
      PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", qualname.get());
    }
    errors::note_argument(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) {
    errors::note_argument(name);
    return false;
  }
  // The explicit size keeps embedded NULs: "a\0b" copies three bytes, not one.
  out.assign(bytes, static_cast<std::size_t>(size));
  return true;
}

PyObject* diff_json(PyObject*, PyObject* args, PyObject* kwargs) {
  // Copying the texts can throw on allocation failure, and no C++ exception may unwind into the
  // interpreter's C frames.
  VARNEL_GUARD_BOUNDARY(
      {
        PyObject* a = nullptr;
        PyObject* b = nullptr;
        PyObject* ignore_order = nullptr;
        PyObject* max_depth = nullptr;
        if (!arguments::bind(args, kwargs, "diff_json", "a", "b", a, b, ignore_order,
                             max_depth)) {
          return nullptr;
        }
        std::string a_text;
        std::string b_text;
        if (!read_text(a, "a", a_text) || !read_text(b, "b", b_text)) return nullptr;
        arguments::DiffOptions options;
        if (!arguments::read_options(ignore_order, max_depth, options)) return nullptr;
        PyErr_SetString(PyExc_RuntimeError,
                        "varnel's value diff engine is not part of this build yet");
        return nullptr;
      },
      return nullptr)
}

// Function objects keep a pointer to this entry, so it needs static storage.
PyMethodDef diff_json_method = {
    "diff_json",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diff_json)),
    METH_VARARGS | METH_KEYWORDS,
    docstrings::kDiffJson,
};

}  // namespace

PyMethodDef* diff_json_def() noexcept { return &diff_json_method; }

}  // namespace varnel::fast_path
