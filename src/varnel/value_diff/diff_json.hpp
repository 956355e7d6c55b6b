// `diff_json`: the value diff of two JSON texts, without Python objects for the documents.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "telva_core/value/value.hpp"

namespace varnel::value_diff {

// Method description of `diff_json`; the module creates the function object from it.
PyMethodDef* diff_json_def() noexcept;

// Reads one JSON document (only white space may follow it) and its height; nothing with a
// ValueError naming the argument when the text is not valid JSON.
std::optional<telva_core::value::Value> parse_json(std::string_view text, const char* name,
                                                   std::size_t& height);

}  // namespace varnel::value_diff
