// `diff_json`: the value diff of two JSON texts, without Python objects for the documents.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "telva_core/value/value.hpp"
#include "varnel/runtime/signal_stop.hpp"

namespace varnel::value_diff {

// Method description of `diff_json`; the module creates the function object from it.
PyMethodDef* diff_json_def() noexcept;

// Reads one JSON document (only white space may follow it) and its height; nothing with a
// ValueError naming the argument when the text is not valid JSON. With a `stop` (see
// runtime::SignalStop) the reading looks for signals now and then and lends the lock to other
// threads; nothing, with the handler's exception set, when one raised. The caller holds the
// text's owner: other Python code may run meanwhile.
std::optional<telva_core::value::Value> parse_json(std::string_view text, const char* name,
                                                   std::size_t& height,
                                                   runtime::SignalStop* stop = nullptr);

}  // namespace varnel::value_diff
