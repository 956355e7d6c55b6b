/*
 * The thread count of TableDiffOptions is checked from three sides: the default taken from the
 * machine, the count a caller asks for, and the limit of 1024. Passing a count to make or calling
 * with_threads leads to the same limit and the same error, and zero selects the default in both
 * tests. The clamping itself is tested through default_thread_count, which takes the processor
 * count as an argument and so does not depend on the host.
 */
#include "telva_arrow/plan/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "telva_arrow/plan/options_internal.hpp"

namespace telva_arrow::plan {
namespace {

TEST(TableDiffOptions, ExplicitThreadCounts) {
  const auto base = TableDiffOptions::make({"id", "day"});
  EXPECT_EQ(base.key, (std::vector<std::string>{"id", "day"}));
  EXPECT_GE(base.threads, 1u);
  EXPECT_LE(base.threads, kMaxThreads);
  // sysconf returns -1 when it cannot tell the count, and the bound is then skipped.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    EXPECT_LE(base.threads, static_cast<std::uint64_t>(online));
  }

  // Each call works on a fresh copy, so base stays the reference for the later comparisons.
  auto kept = TableDiffOptions(base).with_threads(0);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->threads, base.threads);

  auto max = TableDiffOptions(base).with_threads(1024);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->threads, 1024u);
  EXPECT_EQ(max->key, base.key);

  auto too_many = TableDiffOptions(base).with_threads(1025);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), TableDiffError::too_many_threads(1025, 1024));
  EXPECT_EQ(too_many.error().message(),
            "the requested thread count 1025 exceeds the maximum of 1024; pass a smaller "
            "`threads` value");
}

TEST(TableDiffOptions, MadeWithTheCallersCount) {
  const auto made = TableDiffOptions::make({"id"}, 7);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->threads, 7u);
  EXPECT_EQ(made->key, std::vector<std::string>{"id"});
  const auto by_default = TableDiffOptions::make({"id"}, 0);
  ASSERT_TRUE(by_default.ok());
  // The default varies by machine, so it is compared with the one-argument make and not with a
  // number.
  EXPECT_EQ(by_default->threads, TableDiffOptions::make({"id"}).threads);
  const auto too_many = TableDiffOptions::make({"id"}, 1025);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), TableDiffError::too_many_threads(1025, 1024));
}

TEST(TableDiffOptions, DefaultCountIsTheAvailableCpusClampedToTheLimit) {
  EXPECT_EQ(default_thread_count(1), 1u);
  EXPECT_EQ(default_thread_count(6), 6u);
  // A machine reporting more processors than a diff may use gets the largest allowed count
  // instead of a default that every diff would refuse.
  EXPECT_EQ(default_thread_count(4096), kMaxThreads);
  EXPECT_EQ(default_thread_count(1500), kMaxThreads);
}

}  // namespace
}  // namespace telva_arrow::plan
