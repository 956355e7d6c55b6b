// The "diff" text of a changed multi-line string: difflib.unified_diff of the two texts' lines
// with empty file names and no line terminators, joined with line feeds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/lcs.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::unified_diff {

// One hunk: consecutive opcodes, the outer equal ones trimmed to the context size.
using Hunk = std::vector<lcs::Opcode>;

// The diff text of two values, or nothing when the pair gets no diff field: unless both are valid
// UTF-8 strings, at least one of which holds a line feed, and their lines differ. The line
// matching counts its work on `check` when one is given; once the check has said stop, the text
// is meaningless and must be dropped.
std::optional<std::string> str_diff_field(const value::Value& old_value,
                                          const value::Value& new_value,
                                          telva_base::CancellationCheck* check = nullptr);

// The same for two UTF-8 texts, which must already qualify (one of them holds a line feed).
std::optional<std::string> unified_text(std::string_view old_text, std::string_view new_text,
                                        telva_base::CancellationCheck* check = nullptr);

// Python's str.splitlines() without keepends; the lines are views into `text`.
std::vector<std::string_view> splitlines(std::string_view text);

// difflib's get_grouped_opcodes(n).
std::vector<Hunk> grouped_opcodes(std::vector<lcs::Opcode> codes, std::size_t context);

// Range text of a hunk header for the half-open line range [start, stop).
std::string format_range_unified(std::size_t start, std::size_t stop);

}  // namespace telva_core::unified_diff
