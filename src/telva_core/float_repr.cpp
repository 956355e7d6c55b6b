/*
 * Formats a double by taking its shortest digits and decimal exponent from std::to_chars and
 * laying them out again by Python's rules.
 */
#include "telva_core/float_repr.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "telva_base/check.hpp"

namespace telva_core::path {

void append_python_float_repr(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, "-d.ddde+XX"; Python's repr picks the same
  // digits (shortest, nearest to the exact value) and only lays them out differently.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  TELVA_DCHECK(res.ec == std::errc(), "a double longer than 32 characters in scientific form");
  const char* p = sci;
  const char* const end = res.ptr;
  // The sign is written first for every layout, so negative zero becomes -0.0.
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  // Drops the point, so that digits and exponent stand apart: 1.25e+01 gives 125 and 1.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  TELVA_DCHECK(p < end, "scientific form without an exponent");
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // the exponent always carries a sign
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;

  // 1e16 becomes 1e+16, without a point after a single digit.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05.
    if (mag < 10) out += '0';
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, mag);
    out.append(ebuf, er.ptr);
  } else if (exp < 0) {
    // 0.00015 has digits 15 and exponent -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (exp + 1 >= n) {
    // 1500 has digits 15 and exponent 3, so two zeros are added before the final .0.
    out.append(digits, n);
    out.append(static_cast<size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    // 12.5 has digits 125 and exponent 1, so the point goes after two digits.
    out.append(digits, exp + 1);
    out += '.';
    out.append(digits + exp + 1, n - exp - 1);
  }
}

std::string python_float_repr(double x) {
  std::string out;
  append_python_float_repr(out, x);
  return out;
}

}  // namespace telva_core::path
