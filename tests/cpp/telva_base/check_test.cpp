/*
 * Fails one check and reaches one point declared unreachable, expecting InternalError from both;
 * the failed check's message must carry the given text and the condition as written.
 */
#include "telva_base/check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telva_base {
namespace {

TEST(InvariantChecks, ThrowInternalErrorNamingTheCheck) {
  try {
    const int rows = 3;
    TELVA_CHECK(rows == 4, "rows must match");
    FAIL() << "no throw";
  } catch (const InternalError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("internal error: rows must match (check 'rows == 4' failed at "),
              std::string::npos)
        << what;
  }
  EXPECT_THROW(TELVA_UNREACHABLE("this Time32 unit"), InternalError);
}

}  // namespace
}  // namespace telva_base
