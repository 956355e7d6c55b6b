// Freeing what a stopped operation leaves behind.
//
// A stop has to reach the operation's owner within a fraction of a second, but what the operation
// built by then (the millions of entries of a half-made report, say) can take seconds to free:
// small blocks, mostly out of cache by then. The owner may give the cancellation a disposer that
// frees such things elsewhere (on a thread of its own, which it joins); the operation hands them
// over with `dispose` on the paths out of a stop. Without a disposer they are freed in place, as
// they would have been anyway. Only what nobody else owns may be handed over, and nothing that
// must be freed on a particular thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "telva_base/cancellation.hpp"

namespace telva_base {

// Something a disposer destroys.
class Disposable {
 public:
  Disposable() = default;
  Disposable(const Disposable&) = delete;
  Disposable& operator=(const Disposable&) = delete;
  virtual ~Disposable() = default;
};

// Any movable object, taken over, as a disposable; null without memory for the wrapper, the object
// left with the caller.
template <class T>
std::unique_ptr<Disposable> as_disposable(T&& object) noexcept {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the object over with std::move");
  class Kept final : public Disposable {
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

// Hands `object` to the cancellation's disposer; without one (or without memory to wrap it) the
// object is left to the caller, who frees it where it is.
template <class T>
void dispose(Cancellation* cancellation, T&& object) noexcept {
  if (cancellation == nullptr || cancellation->disposer() == nullptr) return;
  std::unique_ptr<Disposable> disposable = as_disposable(std::forward<T>(object));
  if (disposable) cancellation->disposer()(std::move(disposable));
}

template <class T>
void dispose(CancellationCheck& check, T&& object) noexcept {
  dispose(check.cancellation(), std::forward<T>(object));
}

}  // namespace telva_base
