#include "telva_base/scoped_threads.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

#include "telva_base/check.hpp"
#include "telva_base/scoped_threads_internal.hpp"

namespace telva_base {
namespace {

// Spawns left before the test seam fails one; negative when the seam is off.
std::atomic<std::int64_t> spawns_before_failure{-1};

bool seam_refuses_spawn() noexcept {
  std::int64_t left = spawns_before_failure.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (spawns_before_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 0;
    }
  }
  return false;
}

}  // namespace

struct ScopedThreads::Slot {
  std::thread thread;
  std::exception_ptr panic;
};

ScopedThreads::ScopedThreads(std::function<void()> release) : release_(std::move(release)) {}

ScopedThreads::~ScopedThreads() {
  if (joined_ < slots_.size() && release_) {
    try {
      release_();
    } catch (...) {
      // A release action must not throw; if one does anyway, joining below still happens.
    }
  }
  join();
}

void ScopedThreads::start(std::unique_ptr<TaskBase> task) {
  slots_.reserve(slots_.size() + 1);  // the push below cannot fail once the thread runs
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  if (seam_refuses_spawn()) throw ThreadStartError("refused by test");
  try {
    raw->thread = std::thread([raw, task = std::move(task)]() mutable noexcept {
      try {
        // The task, and everything its body owns (queue ends among them), is released here on
        // the thread, before it ends.
        std::unique_ptr<TaskBase> owned = std::move(task);
        owned->run();
      } catch (...) {
        raw->panic = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw ThreadStartError(e.what());
  }
  slots_.push_back(std::move(slot));
}

void ScopedThreads::join() noexcept {
  for (; joined_ < slots_.size(); ++joined_) {
    std::thread& thread = slots_[joined_]->thread;
    if (thread.joinable()) thread.join();
  }
}

const std::exception_ptr& ScopedThreads::panic(std::size_t i) const {
  TELVA_DCHECK(i < joined_, "a thread's panic is read once it was joined");
  return slots_[i]->panic;
}

namespace internal {

void fail_spawn_after_for_test(std::size_t count) {
  spawns_before_failure.store(static_cast<std::int64_t>(count), std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace telva_base
