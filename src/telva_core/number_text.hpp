// Python's float() and int() of a str, as the type-change weights of the ignore-order distances
// read an old value that a str replaced.
#pragma once

#include <cstdint>
#include <optional>

#include "telva_core/value/value.hpp"

namespace telva_core::number_text {

// float() of a valid UTF-8 text: Unicode white space trimmed, then an optional sign and inf,
// infinity or nan in any case, or a decimal number with an optional exponent, read as the nearest
// double (overflow gives an infinity). Underscores and inner white space are refused, and so is
// every WTF-8 text.
std::optional<double> float_from_text(const value::Str& s);

// int() of a valid UTF-8 text: Unicode white space trimmed, an optional sign and ASCII digits,
// within the signed 64-bit range.
std::optional<std::int64_t> int_from_text(const value::Str& s);

}  // namespace telva_core::number_text
