// A scope that owns threads and joins every one of them before it is left.
//
// A pass starts its workers inside one `ScopedThreads`, and every thread is joined before the
// function that started it returns, on every path out: after a normal `join()`, and from the
// destructor when the scope is left by an error return or an exception. Before joining from the
// destructor the scope runs its `release` action, which must make every started thread finish (as
// a rule `BoundedQueue::abandon` of the queues the threads wait on), so that unwinding never waits
// forever on a blocked thread.
//
// A C++ exception escaping a body (an `InternalError` of a broken invariant, `std::bad_alloc`,
// anything else) is caught on its thread and kept as that thread's panic; it never reaches
// `std::terminate`. What a body returns is its own business: an engine that wants results or
// errors per thread keeps them beside the scope (the table engine's `pool::ScopedThreads`).
//
// A thread the operating system refuses to start makes `spawn` throw `ThreadStartError` on the
// starting thread after making the scope joinable, so the exception unwinds through the scope's
// destructor (release, join).
//
// Threads are unnamed and have the platform's default stack size. The data a body borrows, and
// the queues `release` touches, must be declared before the scope, so that they outlive it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace telva_base {

// The operating system refused to start a thread; `what()` is its reason.
class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScopedThreads {
 public:
  // `release` runs once when the scope is destroyed with threads still unjoined, before they are
  // joined; it must not throw and must make every started thread finish.
  explicit ScopedThreads(std::function<void()> release = nullptr);
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;
  ~ScopedThreads();

  // Starts a thread running `body()`. The body is moved to the new thread and destroyed there,
  // before the thread ends. Throws `ThreadStartError` when the thread cannot be started (the
  // threads started before stay in the scope).
  template <class Body>
  void spawn(Body body) {
    static_assert(std::is_invocable_v<Body&>, "a thread body takes no arguments");
    struct Task final : TaskBase {
      explicit Task(Body&& b) : body(std::move(b)) {}
      void run() override { body(); }
      Body body;
    };
    start(std::make_unique<Task>(std::move(body)));
  }

  // Joins every thread not joined yet, in spawn order.
  void join() noexcept;

  // The exception that escaped thread i's body (spawn order), null when none; read after join().
  const std::exception_ptr& panic(std::size_t i) const;

  // Threads started so far (joined or not).
  std::size_t size() const noexcept { return slots_.size(); }

 private:
  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void run() = 0;
  };
  struct Slot;

  void start(std::unique_ptr<TaskBase> task);

  std::function<void()> release_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t joined_ = 0;
};

}  // namespace telva_base
