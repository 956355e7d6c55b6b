// Keeps deep recursion off the calling thread: work whose values may be deep runs on a fresh
// "varnel-diff" thread with a stack sized for the deepest accepted max_depth, while the caller
// releases the interpreter lock and waits.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/dispatch.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/signal_stop.hpp"

namespace varnel::runtime {

// Largest max_depth the binding accepts (the module's MAX_DEPTH_CEILING): the worker's stack is
// sized for the engine's recursion down to it.
inline constexpr std::uint64_t kMaxDepthCeiling = 20000;
inline constexpr std::size_t kWorkerStackBytes =
    kMaxDepthCeiling * telva_core::diff::dispatch::kStackBytesPerLevel;
inline constexpr const char* kWorkerName = "varnel-diff";
// Values at most this many levels deep are handled on the calling thread.
inline constexpr std::size_t kInlineDepth = 32;
// How often the caller waiting for a stoppable job runs the interpreter's signal handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{20};

// Runs body(context) once on a fresh worker thread and joins it. The caller holds the
// interpreter lock; it is released while the worker runs and held again on return. Returns
// false with a RuntimeError set when the thread cannot be started or the body unwinds.
//
// With a `stop`, the caller wakes every kSignalCheckInterval while it waits, takes the lock and
// runs the signal handlers. When one raises, the job is cancelled, the worker is still waited
// for, and this returns false with the handler's exception set: whatever the job produced is
// dropped.
bool run_raw(void (*body)(void*), void* context, SignalStop* stop = nullptr) noexcept;

// Runs the job on the worker and hands back its result; nothing (with the exception set) when
// the worker could not run it to the end or a signal handler raised while it ran (see run_raw).
// The job may borrow the caller's data: the worker is joined before this returns.
template <class Job>
std::optional<std::invoke_result_t<Job&>> run_on_worker(Job&& job,
                                                        SignalStop* stop = nullptr) noexcept {
  using Output = std::invoke_result_t<Job&>;
  struct Context {
    std::remove_reference_t<Job>* job;
    std::optional<Output> result;
  } context{&job, std::nullopt};
  const bool finished = run_raw(
      [](void* raw) {
        auto* ctx = static_cast<Context*>(raw);
        ctx->result.emplace((*ctx->job)());
      },
      &context, stop);
  if (!finished) return std::nullopt;
  return std::move(context.result);
}

// Runs job(cancellation) on the worker or on the calling thread, stoppable with Ctrl-C either
// way (see SignalStop). Nothing, with the exception set, when the worker failed or a signal
// handler raised.
template <class Job>
std::optional<std::invoke_result_t<Job&, telva_base::Cancellation*>> run_stoppable(Job&& job,
                                                                                   bool on_worker) {
  SignalStop stop;
  if (on_worker) return run_on_worker([&] { return job(stop.on_worker()); }, &stop);
  std::optional<std::invoke_result_t<Job&, telva_base::Cancellation*>> result(
      job(stop.on_calling_thread()));
  if (!stop.raised()) return result;
  stop.restore();
  return std::nullopt;
}

}  // namespace varnel::runtime
