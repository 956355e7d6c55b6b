// Threads kept across many short parallel loops, the calling thread taking part in each.
//
// A stage that runs one small parallel loop after another (the intake checks each batch before
// the next is asked for) cannot start threads for every loop: on a loaded machine each loop would
// wait for its new threads to be scheduled, longer than the loop's work. A `HelperPool` starts its
// helpers once, at the first loop that has work for them, and keeps them waiting between loops.
// The calling thread claims indices like any helper, so a loop never waits for a helper that was
// not scheduled in time: it waits only for the calls already under way, and it waits awake, as a
// thread that sleeps on a busy machine can take far longer to get a CPU back than those calls take.
// Helpers watch for the next loop a little while before they sleep.
//
// Every helper is joined before the pool is destroyed, on every path out. A helper the operating
// system refuses to start leaves the pool with the helpers it has: the calling thread does the
// work they would have taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>

#include "telva_arrow/common/error.hpp"
#include "telva_base/scoped_threads.hpp"

namespace telva_arrow::pool {

class HelperPool {
 public:
  // Up to `helpers` threads beside the caller; none are started before a loop needs them.
  explicit HelperPool(std::size_t helpers);
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;
  // Stops and joins the helpers.
  ~HelperPool();

  // Calls body(i) for every i in [0, count), on the calling thread and the helpers, in any order
  // and at once, and returns once every call has returned. A C++ exception escaping a call becomes
  // `WorkerPanic` (the first one met); the other calls still run. One loop at a time: the pool is
  // driven by one thread.
  template <class Body>
  TableStatus for_each(std::size_t count, const Body& body) {
    static_assert(std::is_invocable_r_v<void, const Body&, std::size_t>,
                  "a loop body takes the index");
    return run_loop(
        count, [](const void* b, std::size_t i) { (*static_cast<const Body*>(b))(i); }, &body);
  }

  // Helpers started so far.
  std::size_t started() const noexcept { return threads_.size(); }

 private:
  using Call = void (*)(const void*, std::size_t);

  TableStatus run_loop(std::size_t count, Call call, const void* body);
  void start_helpers(std::size_t wanted) noexcept;
  void helper();
  // Claims and runs the open loop's indices until none are left.
  void claim_calls();

  const std::size_t helpers_;
  std::mutex mutex_;
  std::condition_variable loop_opened_;
  // Guarded by mutex_: the open loop (helpers join only while `open_`), its number, the first
  // escaped exception and whether the helpers must end.
  Call call_ = nullptr;
  const void* body_ = nullptr;
  std::size_t count_ = 0;
  bool open_ = false;
  std::uint64_t loop_ = 0;
  std::exception_ptr panic_;
  bool stopping_ = false;
  // The last loop opened to helpers, or a change at the end, for helpers watching without the lock.
  std::atomic<std::uint64_t> published_{0};
  // Helpers in the open loop: they join under the lock and leave without it.
  std::atomic<std::size_t> inside_{0};
  std::atomic<std::size_t> next_{0};
  // Declared last, so that the helpers are joined before what they use is destroyed.
  telva_base::ScopedThreads threads_;
};

}  // namespace telva_arrow::pool
