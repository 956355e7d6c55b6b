// Conversion of plain trees that declines instead of failing.
//
// The fast paths convert only the parts of two inputs that differ, after the rest was settled
// without conversion. Such a part is converted here only when it is plain data (exact dicts with
// exact str keys, lists, str, int, float, bool and None) that lies within max_depth and holds no
// lone surrogate: then the value is exactly the full conversion's, no Python code runs and no error
// can arise. Anything else declines, and the caller takes the full path for the whole call, where
// that part meets its proper error or its own conversion rules.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "telva_base/cancellation.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/key_text_cache.hpp"

namespace varnel::convert {

struct Plain {
  telva_core::value::Value value;
  // Levels below the value's root that its deepest node lies (0 for a leaf or empty container).
  std::size_t height = 0;
};

// Converts `object`, which sits `depth` levels below its input's root, when every node of it is
// plain and no node lies more than `max_depth` levels below that root. Nothing, with no Python
// error set, when it declines or `check` says stop (check.stopped() tells which). Dict keys are
// read through `key_texts`, whose texts the value shares. The caller holds its own reference to
// `object`: a look at the check may run Python code.
std::optional<Plain> to_plain_value(PyObject* object, std::size_t depth, std::size_t max_depth,
                                    KeyTextCache& key_texts, telva_base::CancellationCheck& check);

}  // namespace varnel::convert
