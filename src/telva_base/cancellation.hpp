// Stopping a long engine operation early.
//
// The operation's owner holds a `Cancellation`. An owner that waits on another thread cancels it
// from there at any time; an owner whose operation runs on its own thread cannot, so it gives a
// poll instead, which the operation runs whenever it looks from that thread (and only from that
// thread: helper threads of the operation only read the flag the poll sets). The operation itself
// only looks through a `CancellationCheck`, at coarse intervals, so that an operation nobody stops
// pays one counter decrement per step and one relaxed load (or one poll) per thousand steps. A
// stopped operation returns its own error kind and never a partial result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace telva_base {

class Disposable;  // disposal.hpp

class Cancellation {
 public:
  // The owner's own look, run on the thread of the operation: true when it must stop.
  using Poll = bool (*)(void* context) noexcept;

  Cancellation() noexcept = default;
  // A poll run only on the thread that creates the cancellation.
  Cancellation(Poll poll, void* context) noexcept
      : poll_(poll), context_(context), owner_(std::this_thread::get_id()) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Takes what a stopped operation leaves behind, to free it elsewhere (see disposal.hpp). Called
  // from any thread of the operation; set by the owner before the operation starts.
  using Disposer = void (*)(std::unique_ptr<Disposable> garbage) noexcept;
  void set_disposer(Disposer disposer) noexcept { disposer_ = disposer; }
  Disposer disposer() const noexcept { return disposer_; }

  // Asks the operation to stop. Any thread, any number of times.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // Whether the operation must stop now; on the owner's thread the poll runs first.
  bool due() noexcept {
    if (cancelled()) return true;
    if (poll_ == nullptr || std::this_thread::get_id() != owner_ || !poll_(context_)) return false;
    cancel();
    return true;
  }

 private:
  // Relaxed is enough: the flag carries no data, and the operation only has to see it soon.
  std::atomic<bool> cancelled_{false};
  Poll poll_ = nullptr;
  void* context_ = nullptr;
  std::thread::id owner_;
  Disposer disposer_ = nullptr;
};

// The operation's side of a cancellation, shared by everything one thread of the operation does
// (a thread of its own needs a check of its own). It remembers having told the operation to stop,
// so that the operation can tell a result that some part of it cut short (a part that cannot fail
// simply stops early) from a complete one.
class CancellationCheck {
 public:
  // Steps between two looks at the request. One step is about one compared pair of values; the
  // work a step stands for stays within a few microseconds, longer work counts several steps.
  static constexpr std::int32_t kInterval = 1024;

  // `cancellation` may be null: the operation then never stops early.
  explicit CancellationCheck(Cancellation* cancellation = nullptr) noexcept
      : cancellation_(cancellation) {}
  CancellationCheck(const CancellationCheck&) = delete;
  CancellationCheck& operator=(const CancellationCheck&) = delete;

  // Counts `weight` steps; true when the operation must stop. Once it has said stop it says so
  // at every step, so that a part of the operation that ends early without failing (and so
  // cannot pass the stop on) does not hide it from the loop around it.
  bool step(std::int32_t weight = 1) noexcept {
    left_ -= weight;
    if (left_ > 0) [[likely]] {
      return false;
    }
    return look();
  }
  // Looks at once, after work that may have been long by itself; true when the operation must
  // stop.
  bool due() noexcept {
    if (stopped_) return true;
    if (cancellation_ == nullptr || !cancellation_->due()) return false;
    stopped_ = true;
    return true;
  }
  // Looks at the request's flag only, never polling: after work that other threads of the
  // operation did with checks of their own, which may have seen the request where this one has
  // not yet. True (and stop from now on) when it is set.
  bool flagged() noexcept {
    if (stopped_) return true;
    if (cancellation_ == nullptr || !cancellation_->cancelled()) return false;
    stopped_ = true;
    return true;
  }
  // Whether this check ever told the operation to stop.
  bool stopped() const noexcept { return stopped_; }
  // The request this check looks at, for the checks of helper threads; may be null.
  Cancellation* cancellation() const noexcept { return cancellation_; }

 private:
  [[gnu::noinline]] bool look() noexcept {
    if (due()) {
      left_ = 0;
      return true;
    }
    left_ = kInterval;
    return false;
  }

  Cancellation* cancellation_;
  std::int32_t left_ = kInterval;
  bool stopped_ = false;
};

}  // namespace telva_base
