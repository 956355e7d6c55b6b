// `diff_json`: the value diff of two JSON texts, without Python objects for the documents.
#pragma once

#include <Python.h>

namespace varnel::fast_path {

// Method description of `diff_json`; the module creates the function object from it.
PyMethodDef* diff_json_def() noexcept;

}  // namespace varnel::fast_path
