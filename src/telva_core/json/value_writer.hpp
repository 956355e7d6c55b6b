// The JSON text of a value, as the diff's output is written by to_json(), repr() and diff_json. The
// usual route builds the value's JSON tree (value_bridge.hpp) and writes it compactly
// (writer.hpp); the direct writer here takes over whenever that route would lose something:
// non-finite floats, integers beyond 64 bits, lone surrogates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telva_base/cancellation.hpp"

#include "telva_core/value/value.hpp"

namespace telva_core::json {

// The compact JSON text of `value`; the direct writer when `force_writer` is set or the value
// holds a number the tree cannot carry. Recurses once per container level.
std::string to_json_string(const value::Value& value, bool force_writer);
// The same, counting a step of `check` per value written; nothing once it says stop.
std::optional<std::string> to_json_string(const value::Value& value, bool force_writer,
                                          telva_base::CancellationCheck& check);

// Whether the value holds, at any depth below its items and entry values (keys are not looked
// at), a big integer or a NaN or infinite float. With a `check` (which may be null) each value
// counts a step, and once it says stop the answer is false.
bool needs_written_number(const value::Value& value,
                          telva_base::CancellationCheck* check = nullptr) noexcept;

// Appends the JSON text of `value`: NaN, Infinity and -Infinity as such, big integers with all
// digits, lone surrogates as \u escapes, and every object in its stored key order.
// With a `check` (which may be null) each value counts a step, and once it says stop the text ends
// early.
void write_json(const value::Value& value, std::string& out,
                telva_base::CancellationCheck* check = nullptr);

// Appends the body of a JSON string literal (no quotes) for WTF-8 text: valid runs escaped as
// telva_base::append_json_escaped does, each lone surrogate as \u and four lowercase hex digits.
void write_json_str_content(std::string_view wtf8, std::string& out);

}  // namespace telva_core::json
