// The pool infrastructure: bounded queue, thread scope, panic conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "telva_arrow/pool/worker_panic.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/pool_test_support.hpp"
#include "telva_base/bounded_queue.hpp"
#include "telva_base/check.hpp"
#include "telva_base/scoped_threads_internal.hpp"

namespace telva_arrow::pool {
namespace {

using telva_base::BoundedQueue;

TEST(PoolThreads, JoinReportsTheFirstFailureInSpawnOrder) {
  // Thread 0 fails last in time, thread 1 first: thread 0's error is reported.
  std::latch second_failed(1);
  // Declared after the latch, so it is destroyed first and the latch outlives the threads that use
  // it.
  WorkerScope threads;
  threads.spawn([&]() -> TableStatus {
    // Holds this thread back until thread 1 has reached its count_down, so spawn order and time
    // order differ on every run.
    second_failed.wait();
    return telva_base::fail(TableDiffError::read("first in spawn order"));
  });
  threads.spawn([&]() -> TableStatus {
    second_failed.count_down();
    return telva_base::fail(TableDiffError::read("first in time"));
  });
  // An escaped exception does not outrank an ordinary error from a thread spawned earlier.
  threads.spawn([]() -> TableStatus { throw std::bad_alloc(); });
  const TableStatus status = threads.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), TableDiffError::read("first in spawn order"));
}

TEST(PoolThreads, EscapedExceptionsBecomeWorkerPanics) {
  WorkerScope threads;
  threads.spawn([]() -> TableStatus { return {}; });
  threads.spawn([]() -> TableStatus {
    TELVA_CHECK(1 + 1 == 3, "arithmetic holds");
    return {};
  });
  threads.spawn([]() -> TableStatus { throw std::bad_alloc(); });
  threads.spawn([]() -> TableStatus { throw 42; });
  threads.spawn([]() -> TableStatus { throw std::string("owned text"); });
  threads.spawn([]() -> TableStatus { throw "fixed text"; });
  // Unlike join, which reduces everything to one status, this keeps an outcome for each thread at
  // its spawn position, so the indexes below follow the spawn calls above.
  const auto outcomes = threads.join_outcomes();
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_TRUE(outcomes[0].failure().ok());
  ASSERT_TRUE(outcomes[1].panicked());
  const TableDiffError check = outcomes[1].failure().error();
  EXPECT_EQ(check.kind(), TableDiffError::Kind::WorkerPanic);
  EXPECT_NE(check.text().find("arithmetic holds"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      check.message().rfind("a parallel row-diff worker thread panicked: internal error: ", 0), 0u);
  EXPECT_EQ(outcomes[2].failure().error(), TableDiffError::worker_panic("std::bad_alloc"));
  // A thrown int carries no text, so the fixed fallback is used; a thrown string or character
  // pointer keeps its own text.
  EXPECT_EQ(outcomes[3].failure().error(), TableDiffError::worker_panic("worker thread panicked"));
  EXPECT_EQ(outcomes[4].failure().error(), TableDiffError::worker_panic("owned text"));
  EXPECT_EQ(outcomes[5].failure().error(), TableDiffError::worker_panic("fixed text"));
  // A null exception pointer gets the same fallback text.
  EXPECT_EQ(worker_panic_error(nullptr), TableDiffError::worker_panic("worker thread panicked"));
}

TEST(PoolThreads, LeavingTheScopeReleasesAndJoins) {
  const std::size_t before = varnel_test::thread_count();
  BoundedQueue<int> queue(4);
  std::atomic<int> finished{0};
  {
    auto rx = queue.receiver();
    auto tx = queue.sender();  // kept alive: without the release the workers would wait forever
    // The callback ends the blocked recv calls when the scope is left. The scope must be declared
    // after rx and tx: it is then destroyed first, while tx is still alive, which is the situation
    // under test.
    WorkerScope threads([&queue] { queue.abandon(); });
    for (int i = 0; i < 3; ++i) {
      threads.spawn([r = rx.clone(), &finished]() mutable -> TableStatus {
        while (r.recv()) {
        }
        finished.fetch_add(1);
        return {};
      });
    }
    // The count is exact because no worker can finish yet: the queue is empty, a sender is alive
    // and nothing has abandoned it.
    EXPECT_EQ(varnel_test::thread_count(), before + 3);
  }
  // All three increments are visible here only because leaving the block waited for the workers.
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(varnel_test::settled_thread_count(before), before);
}

TEST(PoolThreads, RefusedStartThrowsAfterEveryStartedThreadIsJoined) {
  const std::size_t before = varnel_test::thread_count();
  BoundedQueue<int> queue(1);
  std::atomic<int> finished{0};
  auto attempt = [&] {
    auto rx = queue.receiver();
    auto tx = queue.sender();
    WorkerScope threads([&queue] { queue.abandon(); });
    // Two starts succeed and the third is refused, so the loop never reaches its fourth spawn. The
    // exception then unwinds attempt, and destroying the scope abandons the queue and joins the
    // two running workers, hence the 2 expected below.
    telva_base::internal::fail_spawn_after_for_test(2);
    for (int i = 0; i < 4; ++i) {
      threads.spawn([r = rx.clone(), &finished]() mutable -> TableStatus {
        while (r.recv()) {
        }
        finished.fetch_add(1);
        return {};
      });
    }
  };
  EXPECT_THROW(attempt(), PoolStartError);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(varnel_test::settled_thread_count(before), before);
}

TEST(PoolThreads, RunEachJoinsAllAndReportsTheLowestIndex) {
  std::atomic<int> ran{0};
  // Indexes 5 and 6 both fail in different ways. The lower index decides, so the exception is
  // reported and the returned error is dropped, while all eight calls still run.
  const TableStatus status = run_each(8, [&](std::size_t i) -> TableStatus {
    ran.fetch_add(1);
    if (i == 5) throw std::runtime_error("five");
    if (i == 6) return telva_base::fail(TableDiffError::read("six"));
    return {};
  });
  EXPECT_EQ(ran.load(), 8);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), TableDiffError::worker_panic("five"));
  // With a count of zero there is nothing to fail, and the result is ok.
  EXPECT_TRUE(run_each(0, [](std::size_t) -> TableStatus { return {}; }).ok());
}

}  // namespace
}  // namespace telva_arrow::pool
