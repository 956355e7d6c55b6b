// Threads kept across many short parallel loops, the calling thread taking part in each.
//
// A stage that runs one small parallel loop after another (the intake checks each batch before
// the next is asked for) cannot start threads for every loop: on a loaded machine each loop would
// wait for its new threads to be scheduled, longer than the loop's work. A `HelperPool` starts its
// helpers once, at the first loop that has work for them, and keeps them waiting between loops.
// The calling thread claims indices like any helper, so a loop never waits for a helper that was
// not scheduled in time: it waits only for the calls already under way, and it waits awake, as a
// thread that sleeps on a busy machine can take far longer to get a CPU back than those calls take.
//
// Between loops the helpers sleep on the loop's state word, all woken at once when a loop opens and
// each joining it without a lock. A helper spinning for the next loop would burn its CPU through
// every gap between two batches (with yields, as a stream of system calls) and, on a loaded
// machine, take CPU time from the calling thread; a helper queued behind the others on a mutex
// would reach a short loop after its end.
//
// Every helper is joined before the pool is destroyed, on every path out. A helper the operating
// system refuses to start leaves the pool with the helpers it has: the calling thread does the
// work they would have taken.
#pragma once

#include <atomic>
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
  // The open loop, written by the caller while no helper is inside it.
  Call call_ = nullptr;
  const void* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  // Twice the loops opened so far, and one more while a loop is open to the helpers. A
  // helper joins by counting itself `inside_` and then finding the state unchanged; the caller
  // closes a loop by changing the state and then waiting for `inside_` to drop to zero. Both
  // sides write before they read, all in one total order, so that either the helper sees the loop
  // closed and leaves without touching it, or the caller sees the helper and waits for it.
  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::size_t> inside_{0};
  std::atomic<bool> stopping_{false};
  // The first escaped exception of the open loop.
  std::mutex panic_mutex_;
  std::exception_ptr panic_;
  // Declared last, so that the helpers are joined before what they use is destroyed.
  telva_base::ScopedThreads threads_;
};

}  // namespace telva_arrow::pool
