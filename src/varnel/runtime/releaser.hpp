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
#include <type_traits>
#include <utility>

namespace varnel::runtime {

// Something to destroy on the releaser's thread.
class Garbage {
 public:
  Garbage() = default;
  Garbage(const Garbage&) = delete;
  Garbage& operator=(const Garbage&) = delete;
  virtual ~Garbage() = default;
};

// Destroys `garbage` on the releaser's thread, or here when that thread cannot be started.
void release_later(std::unique_ptr<Garbage> garbage) noexcept;

// Destroys `garbage` on the releaser's thread while the caller waits for it with the interpreter
// lock released, taking the lock every so often to run the signal handlers. True once it is
// destroyed; false, with the handler's exception set, when one raised: the caller goes on at once
// and the releaser finishes alone. Called with the lock held, on the thread that called varnel.
bool release_waiting(std::unique_ptr<Garbage> garbage) noexcept;

namespace internal {

// Any movable object, taken over, as garbage; null without memory for the wrapper, the object
// left with the caller.
template <class T>
std::unique_ptr<Garbage> as_garbage(T&& object) noexcept {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the object over with std::move");
  class Kept final : public Garbage {
   public:
    explicit Kept(T&& kept) noexcept : kept_(std::move(kept)) {}

   private:
    T kept_;
  };
  try {
    return std::make_unique<Kept>(std::forward<T>(object));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace internal

// The same for any movable object, taken over by the call. Without memory for the wrapper the
// object is freed where it is, when the caller drops it.
template <class T>
void release_later(T&& object) noexcept {
  std::unique_ptr<Garbage> garbage = internal::as_garbage(std::forward<T>(object));
  if (garbage) release_later(std::move(garbage));
}

template <class T>
bool release_waiting(T&& object) noexcept {
  std::unique_ptr<Garbage> garbage = internal::as_garbage(std::forward<T>(object));
  return !garbage || release_waiting(std::move(garbage));
}

}  // namespace varnel::runtime
