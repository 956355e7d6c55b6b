/*
 * Compares the text for doubles with what Python prints, using a fixture of bit patterns and
 * expected strings, and checks the appending variant.
 */
#include "telva_core/float_repr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace telva_core::path {
namespace {

TEST(PythonFloatRepr, MatchesPythonOnRandomAndBoundaryDoubles) {
  int checked = 0;
  int failures = 0;
  for (const std::string& line : varnel_test::fixture_lines("float_repr.txt")) {
    std::istringstream fields(line);
    std::string hex, expected;
    fields >> hex >> expected;
    // The fixture gives the raw bits in hexadecimal, so no decimal parsing can alter the value
    // under test.
    const double x =
        std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
    const std::string got = python_float_repr(x);
    // The counter rises only on a mismatch. The first 20 are printed, and the rest are still
    // counted for the check at the end.
    if (got != expected && ++failures <= 20) {
      ADD_FAILURE() << "bits " << hex << ": got " << got << ", Python gives " << expected;
    }
    ++checked;
  }
  EXPECT_EQ(failures, 0);
  // Fails if the fixture is empty or cut short, which would otherwise pass with no failures.
  EXPECT_GT(checked, 100000);
}

TEST(PythonFloatRepr, AppendsToExistingText) {
  std::string out = "x=";
  append_python_float_repr(out, 2.5);
  EXPECT_EQ(out, "x=2.5");
}

}  // namespace
}  // namespace telva_core::path
