// Reading the option arguments shared by `Varnel(...)` and `diff_json(...)`.
#pragma once

#include <Python.h>

#include <cstdint>

namespace varnel::arguments {

// The options of one diff call after they were checked.
struct DiffOptions {
  bool ignore_order = false;
  std::uint64_t max_depth = 512;
};

// Binds four arguments accepted by position or keyword: the first two required, the last two
// optional (left null when absent). `function_name` words CPython's binding errors.
bool bind(PyObject* args, PyObject* kwargs, const char* function_name, const char* first_name,
          const char* second_name, PyObject*& first, PyObject*& second, PyObject*& ignore_order,
          PyObject*& max_depth);

// Reads `ignore_order` and `max_depth` (either may be null for absent) and refuses a max_depth
// above the ceiling. A failed conversion keeps its error and gets the argument's note.
bool read_options(PyObject* ignore_order, PyObject* max_depth, DiffOptions& out);

}  // namespace varnel::arguments
