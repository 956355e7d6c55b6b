// Helper threads for measuring pair distances. They live for one call of `parallel_for`, in the
// base library's joining scope (`telva_base::ScopedThreads`), and are joined on every way out of
// it; the calling thread works beside them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "telva_base/scoped_threads.hpp"

namespace telva_core::ignore_order::threads {

// Runs body(state, i) for every i in [0, count), spread over up to `threads` threads of which the
// caller is one; each thread first builds its own state with make_state(). A body may return a
// bool: false stops every thread from taking further indices (a run told to stop), without an
// error. Returns once every helper has been joined. An exception escaping make_state or a body
// stops the threads from taking further indices and is rethrown here (of several, the one thrown at
// the lowest index). A helper that cannot be started leaves its share to the others.
template <class MakeState, class Body>
void parallel_for(std::size_t threads, std::size_t count, MakeState make_state, Body body) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::size_t failure_index = count;
  std::exception_ptr failure;

  const auto work = [&] {
    std::size_t i = count;
    try {
      auto state = make_state();
      while (!stop.load(std::memory_order_relaxed)) {
        i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) break;
        if constexpr (std::is_void_v<decltype(body(state, i))>) {
          body(state, i);
        } else if (!body(state, i)) {
          stop.store(true, std::memory_order_relaxed);
        }
      }
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure || i < failure_index) {
        failure_index = i;
        failure = std::current_exception();
      }
    }
  };

  {
    // Joined before the block is left, also when starting a helper fails. The helpers end by
    // themselves once the indices run out, so the scope needs no release action.
    telva_base::ScopedThreads helpers;
    const std::size_t wanted = threads > 1 ? std::min(threads, count) - 1 : 0;
    for (std::size_t k = 0; k < wanted; ++k) {
      try {
        helpers.spawn(work);
      } catch (const telva_base::ThreadStartError&) {
        break;
      }
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace telva_core::ignore_order::threads
