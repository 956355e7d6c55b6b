// The thread scope every pool of the table engine runs in: the base library's joining scope
// (`telva_base::ScopedThreads`: every thread joined before the scope is left, on every path, after
// its `release` action when left early) with the table engine's results per thread.
//
// Worker failures come back as values:
// - a body returns `TableStatus`; an error ends that thread with that error;
// - a C++ exception escaping a body is kept as its panic payload; `worker_panic_error` turns it
//   into `WorkerPanic`;
// - `join()` joins every thread in spawn order and reports the first failure in that order;
//   `join_outcomes()` hands back each thread's outcome for passes with their own precedence.
//
// A thread the operating system refuses to start is not a `TableDiffError`: `spawn` throws
// `PoolStartError` on the starting thread (the diff worker) after making the scope joinable, so
// the exception unwinds through the scope's destructor (release, join) and out of the engine,
// and the binding's diff worker reports it as its own failure (RuntimeError).
//
// The data a body borrows, and the queues `release` touches, must be declared before the scope,
// so that they outlive it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_base/scoped_threads.hpp"

namespace telva_arrow::pool {

// The operating system refused to start a pool thread.
class PoolStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one pool thread left behind.
struct ThreadOutcome {
  // What the body returned; success when it did not return.
  TableStatus status;
  // The exception that escaped the body, if one did.
  std::exception_ptr panic;

  bool panicked() const noexcept { return panic != nullptr; }
  // Success, the body's error, or `WorkerPanic` made from the escaped exception.
  TableStatus failure() const;
};

class WorkerScope {
 public:
  // `release` runs once when the scope is destroyed with threads still unjoined, before they are
  // joined; it must not throw and must make every started thread finish.
  explicit WorkerScope(std::function<void()> release = nullptr) : threads_(std::move(release)) {}

  // Starts a thread running `body()`, which returns `TableStatus`. The body is moved to the new
  // thread and destroyed there, before the thread ends. Throws `PoolStartError` when the thread
  // cannot be started (the threads started before stay in the scope).
  template <class Body>
  void spawn(Body body) {
    static_assert(std::is_invocable_r_v<TableStatus, Body&>, "a pool body returns TableStatus");
    statuses_.push_back(std::make_unique<TableStatus>());
    TableStatus* status = statuses_.back().get();
    try {
      threads_.spawn([body = std::move(body), status]() mutable { *status = body(); });
    } catch (const telva_base::ThreadStartError& e) {
      statuses_.pop_back();
      throw PoolStartError(std::string("the table engine could not start a worker thread: ") +
                           e.what());
    }
  }

  // Joins every thread not joined yet, in spawn order, and returns their outcomes in that order.
  std::vector<ThreadOutcome> join_outcomes();

  // Joins every thread in spawn order; the first failure in that order (an escaped exception
  // through `worker_panic_error`), later ones dropped.
  TableStatus join();

  // Threads started so far (joined or not).
  std::size_t size() const noexcept { return threads_.size(); }

 private:
  // One per started thread, written by it; declared before the threads so that they outlive
  // them.
  std::vector<std::unique_ptr<TableStatus>> statuses_;
  telva_base::ScopedThreads threads_;
};

// Runs body(0), ..., body(n - 1) on n threads of one scope, started and joined in index order;
// the first failure in that order. For per-partition stages whose threads share nothing.
template <class Body>
TableStatus run_each(std::size_t n, const Body& body) {
  WorkerScope threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.spawn([&body, i]() -> TableStatus { return body(i); });
  }
  return threads.join();
}

}  // namespace telva_arrow::pool
