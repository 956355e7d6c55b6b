// Python's repr of a float, shared by the repr texts of values and the JSON writer (whose float
// text must equal Python's json module output, which uses the same repr).
#pragma once

#include <string>

namespace telva_core::path {

// Appends repr(x) as Python writes it: "nan", "inf", "-inf", or the shortest round-trip digits
// in fixed notation for decimal exponents -4..15 and scientific notation otherwise.
void append_python_float_repr(std::string& out, double x);

std::string python_float_repr(double x);

}  // namespace telva_core::path
