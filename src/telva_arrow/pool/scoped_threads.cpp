#include "telva_arrow/pool/scoped_threads.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include "telva_arrow/pool/worker_panic.hpp"

namespace telva_arrow::pool {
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
  ThreadOutcome outcome;
};

TableStatus ThreadOutcome::failure() const {
  if (panic != nullptr) return telva_base::fail(worker_panic_error(panic));
  return status;
}

ScopedThreads::ScopedThreads(std::function<void()> release) : release_(std::move(release)) {}

ScopedThreads::~ScopedThreads() {
  if (joined_ < slots_.size() && release_) {
    try {
      release_();
    } catch (...) {
      // A release action must not throw; if one does anyway, joining below still happens.
    }
  }
  join_all();
}

void ScopedThreads::start(std::unique_ptr<TaskBase> task) {
  slots_.reserve(slots_.size() + 1);  // the push below cannot fail once the thread runs
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  if (seam_refuses_spawn()) {
    throw PoolStartError("the table engine could not start a worker thread: refused by test");
  }
  try {
    raw->thread = std::thread([raw, task = std::move(task)]() mutable noexcept {
      try {
        // The task, and everything its body owns (queue ends among them), is released here on
        // the worker, before the thread ends.
        std::unique_ptr<TaskBase> owned = std::move(task);
        raw->outcome.status = owned->run();
      } catch (...) {
        raw->outcome.panic = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw PoolStartError(std::string("the table engine could not start a worker thread: ") +
                         e.what());
  }
  slots_.push_back(std::move(slot));
}

void ScopedThreads::join_all() noexcept {
  for (; joined_ < slots_.size(); ++joined_) {
    std::thread& thread = slots_[joined_]->thread;
    if (thread.joinable()) thread.join();
  }
}

std::vector<ThreadOutcome> ScopedThreads::join_outcomes() {
  join_all();
  std::vector<ThreadOutcome> outcomes;
  outcomes.reserve(slots_.size());
  for (auto& slot : slots_) outcomes.push_back(std::move(slot->outcome));
  return outcomes;
}

TableStatus ScopedThreads::join() {
  join_all();
  for (auto& slot : slots_) {
    if (slot->outcome.panicked() || !slot->outcome.status.ok()) return slot->outcome.failure();
  }
  return {};
}

namespace internal {

void fail_spawn_after_for_test(std::size_t count) {
  spawns_before_failure.store(static_cast<std::int64_t>(count), std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace telva_arrow::pool
