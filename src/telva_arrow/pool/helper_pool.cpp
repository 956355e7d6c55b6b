#include "telva_arrow/pool/helper_pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "telva_arrow/pool/worker_panic.hpp"

namespace telva_arrow::pool {
namespace {

// How long a helper watches for the next loop before it sleeps. Between two batches of one input
// the next loop usually comes within this; a helper that is still awake spares the caller a
// wake-up, and the loop the wait for a woken thread to be scheduled.
constexpr std::chrono::microseconds kWatch{200};

}  // namespace

HelperPool::HelperPool(std::size_t helpers) : helpers_(helpers) {}

HelperPool::~HelperPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    published_.store(loop_ + 1, std::memory_order_release);
  }
  loop_opened_.notify_all();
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
      const std::lock_guard lock(mutex_);
      if (panic_ == nullptr) panic_ = std::current_exception();
    }
  }
}

void HelperPool::helper() {
  std::uint64_t seen = 0;
  while (true) {
    const auto watch_end = std::chrono::steady_clock::now() + kWatch;
    while (published_.load(std::memory_order_relaxed) == seen &&
           std::chrono::steady_clock::now() < watch_end) {
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    loop_opened_.wait(lock, [&] { return stopping_ || (open_ && loop_ != seen); });
    if (stopping_) return;
    seen = loop_;
    inside_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    // The loop's fields were written under the lock before it was opened and stay until it is
    // closed, which waits for this helper to leave.
    claim_calls();
    inside_.fetch_sub(1, std::memory_order_release);
  }
}

TableStatus HelperPool::run_loop(std::size_t count, Call call, const void* body) {
  if (count == 0) return {};
  if (count > 1) start_helpers(std::min(helpers_, count - 1));
  const bool shared = threads_.size() > 0 && count > 1;
  {
    const std::lock_guard lock(mutex_);
    call_ = call;
    body_ = body;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    panic_ = nullptr;
    open_ = shared;
    ++loop_;
    if (shared) published_.store(loop_, std::memory_order_relaxed);
  }
  if (shared) loop_opened_.notify_all();
  claim_calls();
  // Every index is claimed by now, and the helpers still inside run one call each at most: the
  // caller stays on its CPU rather than sleep, which on a busy machine could cost it far longer
  // than those calls take.
  std::exception_ptr panic;
  while (true) {
    while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    const std::lock_guard lock(mutex_);
    // Helpers join under the lock: once none is inside here, none joins before the loop is closed,
    // and none can claim from the next loop while its fields are being written.
    if (inside_.load(std::memory_order_acquire) != 0) continue;
    open_ = false;
    panic = std::move(panic_);
    panic_ = nullptr;
    break;
  }
  if (panic != nullptr) return telva_base::fail(worker_panic_error(panic));
  return {};
}

}  // namespace telva_arrow::pool
