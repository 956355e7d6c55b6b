// A bounded first-in first-out queue between the threads of one pool.
//
// Memory of a pass stays bounded by the queue's capacity times the message size, whatever the
// input size: a sender blocks while `capacity` messages wait. Ends are explicit, counted handles,
// so that a pool learns from the queue itself when the other side has gone:
//
// - `Sender` and `Receiver` are move-only handles, duplicated with `clone()`; the queue counts the
//   live ones.
// - When the last `Sender` is dropped, receivers drain what is queued and then see the end.
// - When the last `Receiver` is dropped, every blocked and later `send` fails (returns false and
//   drops its message): a producer stops as soon as every worker has ended.
// - `abandon()` is for unwinding: it drops the queued messages and ends both directions at once,
//   so that no thread stays blocked on the queue whatever handles are still alive. A pool's scope
//   guard calls it before joining its threads when the pool is left early (ScopedThreads).
//
// Handles may be used from any thread; each handle by one thread at a time. Create every handle a
// pass needs before its threads start: a queue whose senders were all dropped stays ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "telva_base/check.hpp"

namespace telva_base {

template <class T>
class BoundedQueue {
 public:
  class Sender;
  class Receiver;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    TELVA_CHECK(capacity >= 1, "a bounded queue holds at least one message");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // A new sending end.
  Sender sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
    return Sender(this);
  }
  // A new receiving end.
  Receiver receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return Receiver(this);
  }

  // Drops every queued message and ends the queue in both directions: blocked and later sends
  // fail, blocked and later receives see the end. For a pool that is being left early.
  void abandon() noexcept {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      dropped.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t capacity() const noexcept { return capacity_; }

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        queue_ = std::exchange(other.queue_, nullptr);
      }
      return *this;
    }
    ~Sender() { reset(); }

    Sender clone() const { return queue_->sender(); }

    // Appends the message, blocking while the queue is full. False (the message dropped) when no
    // receiver is left or the queue was abandoned.
    bool send(T message) { return queue_->push(std::move(message)); }

    // Drops this end now.
    void reset() noexcept {
      if (queue_ != nullptr) std::exchange(queue_, nullptr)->drop_sender();
    }

   private:
    friend class BoundedQueue;
    explicit Sender(BoundedQueue* queue) : queue_(queue) {}
    BoundedQueue* queue_ = nullptr;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        queue_ = std::exchange(other.queue_, nullptr);
      }
      return *this;
    }
    ~Receiver() { reset(); }

    Receiver clone() const { return queue_->receiver(); }

    // The oldest message, blocking while the queue is empty and a sender is alive; nothing once
    // every sender is gone and the queue is drained, or once it was abandoned.
    std::optional<T> recv() { return queue_->pop(); }

    // Drops this end now.
    void reset() noexcept {
      if (queue_ != nullptr) std::exchange(queue_, nullptr)->drop_receiver();
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(BoundedQueue* queue) : queue_(queue) {}
    BoundedQueue* queue_ = nullptr;
  };

 private:
  bool push(T message) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock,
                     [&] { return abandoned_ || receivers_ == 0 || items_.size() < capacity_; });
      if (abandoned_ || receivers_ == 0) {
        lock.unlock();
        return false;  // `message` is dropped outside the lock
      }
      items_.push_back(std::move(message));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop() {
    std::optional<T> message;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return abandoned_ || senders_ == 0 || !items_.empty(); });
      if (abandoned_ || items_.empty()) return std::nullopt;
      message.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return message;
  }

  void drop_sender() noexcept {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) not_empty_.notify_all();
  }

  void drop_receiver() noexcept {
    std::deque<T> dropped;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --receivers_ == 0;
      // Nobody can take the queued messages any more: release them with the last receiver.
      if (last) dropped.swap(items_);
    }
    if (last) not_full_.notify_all();
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  bool abandoned_ = false;
};

}  // namespace telva_base
