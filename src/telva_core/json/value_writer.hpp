// The JSON text of a diff's output object. The usual route builds the JSON tree of the value and
// writes it compactly; the binding's own writer takes over whenever that route would lose
// something: non-finite floats, integers beyond 64 bits, lone surrogates.
#pragma once

#include <string>

#include "telva_core/value/value.hpp"

namespace telva_core::json {

// The compact JSON text of `value`; the own writer when `force_writer` is set or the value holds
// a number the tree cannot carry. Recurses once per container level.
std::string to_json_string(const telva_core::value::Value& value, bool force_writer);

// Whether the value holds, at any depth below its items and entry values (keys are not looked
// at), a big integer or a NaN or infinite float.
bool needs_written_number(const telva_core::value::Value& value) noexcept;

// Appends the JSON text of `value`: NaN, Infinity and -Infinity as such, big integers with all
// digits, lone surrogates as \u escapes, and every object in its stored key order.
void write_json(const telva_core::value::Value& value, std::string& out);

}  // namespace telva_core::json
