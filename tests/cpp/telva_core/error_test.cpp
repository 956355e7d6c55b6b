/*
 * Pins that an error stores its path as finished text in valid UTF-8, and that it passes unchanged
 * from one fallible function to the next. The same paths are fed to both kinds of error.
 */
#include "telva_core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telva_core/path.hpp"

namespace telva_core::error {
namespace {

using path::PathSegment;

TEST(DiffError, PathTextIsRenderedAndMadeValidUtf8) {
  struct Case {
    std::string name;
    path::Path path;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"root", {}, "root"});
  {
    path::Path p;
    p.push_back(PathSegment::dict_key("a"));
    p.push_back(PathSegment::index(3));
    cases.push_back({"plain", std::move(p), "root['a'][3]"});
  }
  {
    path::Path p;
    // The three bytes of the surrogate are each replaced by U+FFFD (EF BF BD), so the expected
    // text holds three replacement characters.
    p.push_back(PathSegment::dict_key("x\xED\xA0\x80y"));
    cases.push_back(
        {"lone surrogate", std::move(p), "root['x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy']"});
  }
  {
    path::Path p;
    p.push_back(PathSegment::attribute("\xC3\xA9t\xC3\xA9"));
    cases.push_back({"non-ascii stays", std::move(p), "root.\xC3\xA9t\xC3\xA9"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error depth = max_depth_at(c.path, 7);
    // Guards the pointer access below: as_max_depth gives null for an error of the other kind, as
    // the last check in this loop shows.
    ASSERT_TRUE(depth.is_max_depth());
    EXPECT_EQ(depth.as_max_depth()->path, c.expected);
    EXPECT_EQ(depth.as_max_depth()->max_depth, 7u);
    EXPECT_EQ(depth.path(), c.expected);

    const Error utc = utc_out_of_range_at(c.path);
    ASSERT_TRUE(utc.is_utc_out_of_range());
    EXPECT_EQ(utc.path(), c.expected);
    EXPECT_EQ(utc.as_max_depth(), nullptr);
  }
}

TEST(DiffError, TravelsThroughDiffResult) {
  auto fails = []() -> DiffResult<int> { return telva_base::fail(MaxDepth{"root[0]", 0}); };
  auto passes = [&]() -> DiffResult<int> {
    // On failure the macro returns from the lambda with the same error, so v + 1 is not reached.
    TELVA_ASSIGN_OR_RETURN(int v, fails());
    return v + 1;
  };
  const DiffResult<int> r = passes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(MaxDepth{"root[0]", 0}));
}

}  // namespace
}  // namespace telva_core::error
