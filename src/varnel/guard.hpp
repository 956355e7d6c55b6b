// Keeps deep recursion off the calling thread: work whose values may be deep runs on a fresh
// "varnel-diff" thread with a stack sized for the deepest accepted max_depth, while the caller
// releases the interpreter lock and waits.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "telva_core/diff/dispatch.hpp"
#include "varnel/errors.hpp"

namespace varnel::guard {

// Room for the engine's recursion down to the deepest max_depth the binding accepts.
inline constexpr std::size_t kWorkerStackBytes =
    errors::kMaxDepthCeiling * telva_core::diff::dispatch::kStackBytesPerLevel;
inline constexpr const char* kWorkerName = "varnel-diff";
// Values at most this many levels deep are handled on the calling thread.
inline constexpr std::size_t kInlineDepth = 32;

// Runs body(context) once on a fresh worker thread and joins it. The caller holds the
// interpreter lock; it is released while the worker runs and held again on return. Returns
// false with a RuntimeError set when the thread cannot be started or the body unwinds.
bool run_raw(void (*body)(void*), void* context) noexcept;

// Runs the job on the worker and hands back its result; nothing (with RuntimeError set) when the
// worker could not run it to the end. The job may borrow the caller's data: the worker is joined
// before this returns.
template <class Job>
std::optional<std::invoke_result_t<Job&>> run_on_worker(Job&& job) noexcept {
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
      &context);
  if (!finished) return std::nullopt;
  return std::move(context.result);
}

}  // namespace varnel::guard
