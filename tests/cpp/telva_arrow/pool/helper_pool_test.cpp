// The helper pool: every index of every loop runs once, helpers are started only when a loop has
// work for them and joined with the pool, and neither an escaped exception nor a refused start
// leaves a loop unfinished or the next one disturbed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "telva_arrow/pool/helper_pool.hpp"
#include "telva_arrow/pool_test_support.hpp"
#include "telva_base/scoped_threads_internal.hpp"

namespace telva_arrow::pool {
namespace {

TEST(PoolHelpers, RunsEveryIndexOfEveryLoopOnceAndJoinsItsHelpers) {
  const std::size_t before = varnel_test::thread_count();
  {
    HelperPool pool(3);
    ASSERT_TRUE(pool.for_each(1, [](std::size_t) {}).ok());
    EXPECT_EQ(pool.started(), 0u) << "a loop of one call needs no helper";
    for (const std::size_t count : {0u, 1u, 2u, 7u, 1000u, 3u, 50'000u}) {
      std::vector<std::atomic<int>> calls(count);
      ASSERT_TRUE(pool.for_each(count, [&](std::size_t i) { calls[i].fetch_add(1); }).ok());
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << count << " " << i;
      EXPECT_LE(pool.started(), 3u);
    }
    EXPECT_EQ(varnel_test::thread_count(), before + pool.started());
  }
  EXPECT_EQ(varnel_test::settled_thread_count(before), before);
}

// Loops of a few calls, back to back, as the intake runs them: a helper woken for one loop often
// arrives after its end, and must then join the next one whole or none at all.
TEST(PoolHelpers, ShortLoopsBackToBackRunEachIndexOnce) {
  HelperPool pool(4);
  for (int loop = 0; loop < 5'000; ++loop) {
    const std::size_t count = 2 + static_cast<std::size_t>(loop % 7);
    std::vector<std::atomic<int>> calls(count);
    ASSERT_TRUE(pool.for_each(count, [&](std::size_t i) { calls[i].fetch_add(1); }).ok());
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << loop << " " << i;
  }
}

TEST(PoolHelpers, AnEscapedExceptionIsAPanicOfItsLoopOnly) {
  HelperPool pool(4);
  std::atomic<int> ran{0};
  const TableStatus failed = pool.for_each(100, [&](std::size_t i) {
    ran.fetch_add(1);
    if (i == 40) throw std::runtime_error("forty");
  });
  EXPECT_EQ(ran.load(), 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), TableDiffError::worker_panic("forty"));
  ran = 0;
  EXPECT_TRUE(pool.for_each(100, [&](std::size_t) { ran.fetch_add(1); }).ok());
  EXPECT_EQ(ran.load(), 100);
}

TEST(PoolHelpers, ARefusedStartLeavesTheWorkToThoseStarted) {
  const std::size_t before = varnel_test::thread_count();
  {
    HelperPool pool(4);
    telva_base::internal::fail_spawn_after_for_test(1);
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.for_each(1000, [&](std::size_t) { ran.fetch_add(1); }).ok());
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(pool.started(), 1u);
  }
  EXPECT_EQ(varnel_test::settled_thread_count(before), before);
}

}  // namespace
}  // namespace telva_arrow::pool
