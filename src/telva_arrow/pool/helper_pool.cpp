#include "telva_arrow/pool/helper_pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "telva_arrow/pool/worker_panic.hpp"

namespace telva_arrow::pool {

HelperPool::HelperPool(std::size_t helpers) : helpers_(helpers) {}

HelperPool::~HelperPool() {
  stopping_.store(true);
  // A change of the state wakes every helper; it stays even, so that none joins a loop.
  state_.fetch_add(2);
  state_.notify_all();
  threads_.join();
}

void HelperPool::start_helpers(std::size_t wanted) noexcept {
  while (threads_.size() < wanted) {
    try {
      threads_.spawn([this]() { helper(); });
    } catch (...) {
      // The loops still end: the calling thread takes the indices a missing helper would have.
      return;
    }
  }
}

void HelperPool::claim_calls() {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    try {
      call_(body_, i);
    } catch (...) {
      const std::lock_guard lock(panic_mutex_);
      if (panic_ == nullptr) panic_ = std::current_exception();
    }
  }
}

void HelperPool::helper() {
  std::uint32_t seen = 0;
  while (true) {
    const std::uint32_t state = state_.load();
    if (stopping_.load()) return;
    if ((state & 1U) == 0 || state == seen) {
      state_.wait(state);
      continue;
    }
    inside_.fetch_add(1);
    // The loop may have closed, and another opened, since the state was read: a helper that
    // finds it changed joins nothing and reads the state again.
    if (state_.load() != state) {
      inside_.fetch_sub(1);
      continue;
    }
    seen = state;
    claim_calls();
    inside_.fetch_sub(1);
  }
}

TableStatus HelperPool::run_loop(std::size_t count, Call call, const void* body) {
  if (count == 0) return {};
  if (count > 1) start_helpers(std::min(helpers_, count - 1));
  const bool shared = threads_.size() > 0 && count > 1;
  call_ = call;
  body_ = body;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  if (shared) {
    state_.fetch_add(1);
    state_.notify_all();
  }
  claim_calls();
  if (shared) {
    state_.fetch_add(1);
    // Every index is claimed by now, and the helpers still inside run one call each at most: the
    // caller stays on its CPU rather than sleep, which on a busy machine could cost it far longer
    // than those calls take.
    while (inside_.load() != 0) std::this_thread::yield();
  }
  std::exception_ptr panic;
  {
    const std::lock_guard lock(panic_mutex_);
    panic = std::exchange(panic_, nullptr);
  }
  if (panic != nullptr) return telva_base::fail(worker_panic_error(panic));
  return {};
}

}  // namespace telva_arrow::pool
