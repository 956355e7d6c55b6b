// Freeing what a stopped call built, away from the calling thread.
//
// A call stopped with Ctrl-C has to give the user control back within a fraction of a second, but
// the values it converted may take seconds to free: millions of small blocks, mostly out of cache
// by then. The call hands them to the releaser instead, whose one thread frees them meanwhile.
// That thread is started on first use, holds nothing of Python's, and is joined when the process
// exits (the releaser is a static object); a child made by fork() starts a thread of its own when
// it needs one. Only values owned by nobody else may be handed over: what they share with others
// (texts, resolved values) is counted atomically.
//
// A call that ends normally frees what it built before it returns, as any function does, but
// through the releaser too: the caller waits for it with the interpreter lock released and still
// hears Ctrl-C meanwhile.
#pragma once

#include <memory>
#include <utility>

#include "telva_base/disposal.hpp"

namespace varnel::runtime {

// Something to destroy on the releaser's thread; the engine hands over what a stopped run leaves
// behind through its cancellation's disposer (SignalStop sets release_later).
using Garbage = telva_base::Disposable;

// Destroys `garbage` on the releaser's thread, or here when that thread cannot be started.
void release_later(std::unique_ptr<Garbage> garbage) noexcept;

// Destroys `garbage` on the releaser's thread while the caller waits for it with the interpreter
// lock released, taking the lock every so often to run the signal handlers. True once it is
// destroyed; false, with the handler's exception set, when one raised: the caller goes on at once
// and the releaser finishes alone. Called with the lock held, on the thread that called varnel.
bool release_waiting(std::unique_ptr<Garbage> garbage) noexcept;

// The same for any movable object, taken over by the call. Without memory for the wrapper the
// object is freed where it is, when the caller drops it.
template <class T>
void release_later(T&& object) noexcept {
  std::unique_ptr<Garbage> garbage = telva_base::as_disposable(std::forward<T>(object));
  if (garbage) release_later(std::move(garbage));
}

template <class T>
bool release_waiting(T&& object) noexcept {
  std::unique_ptr<Garbage> garbage = telva_base::as_disposable(std::forward<T>(object));
  return !garbage || release_waiting(std::move(garbage));
}

}  // namespace varnel::runtime
