// The Python function `diff_tables(left, right, *, key, threads=None)`: checks the arguments on
// the calling thread, then runs the whole table diff (spooling both inputs, the engine's driver,
// the schema-change batch) as one job on the "varnel-diff" worker, which stays attached to the
// interpreter for the job's whole run.
#pragma once

#include <Python.h>

namespace varnel::table_diff {

// Method description of `diff_tables`; the module creates the function object from it.
PyMethodDef* diff_tables_def() noexcept;

// Method description of the private test aid `_set_held_bytes_budget`.
PyMethodDef* held_budget_def() noexcept;

}  // namespace varnel::table_diff
