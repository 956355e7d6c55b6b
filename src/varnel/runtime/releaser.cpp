#include "varnel/runtime/releaser.hpp"

#include <Python.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "varnel/runtime/py_ref.hpp"

namespace varnel::runtime {

namespace {

// Freeing millions of small blocks from the releaser's thread leaves them in the fast bins of the
// arena that allocated them, the caller's, and glibc merges all of them at the next large
// allocation there: a stall of a few hundred milliseconds on whichever thread asks next, most
// often the caller's, with a Ctrl-C waiting behind it. After a free that long, the releaser merges
// them itself (and hands the free pages back), while a caller that waits for the free still waits
// and still hears Ctrl-C. A free this short merges nothing worth the walk over every arena.
constexpr std::chrono::milliseconds kLongFree{5};

// Set on the releaser's thread once a free has merged, so that a free wrapping it does not merge
// again.
thread_local bool merged = false;

void free_merging(std::unique_ptr<Garbage>& garbage) noexcept {
  merged = false;
  const auto started = std::chrono::steady_clock::now();
  garbage.reset();
  if (merged || std::chrono::steady_clock::now() - started < kLongFree) return;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  merged = true;
}

class Releaser {
 public:
  Releaser() noexcept {
    pthread_atfork(&Releaser::before_fork, &Releaser::after_fork_in_parent,
                   &Releaser::after_fork_in_child);
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Joins the thread once it has freed everything handed over: the process is exiting.
  ~Releaser() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      closing_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
  }

  static Releaser& instance() noexcept {
    static Releaser releaser;
    return releaser;
  }

  void take(std::unique_ptr<Garbage> garbage) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_ && !start()) {
      lock.unlock();
      garbage.reset();
      return;
    }
    try {
      queue_.push_back(std::move(garbage));
    } catch (...) {
      lock.unlock();
      garbage.reset();
      return;
    }
    lock.unlock();
    wake_.notify_one();
  }

 private:
  // Starts the thread; called with the mutex held.
  bool start() noexcept {
    if (pthread_create(&thread_, nullptr, &Releaser::main, this) != 0) return false;
    pthread_setname_np(thread_, "varnel-release");
    running_ = true;
    return true;
  }

  static void* main(void* self) {
    static_cast<Releaser*>(self)->serve();
    return nullptr;
  }

  void serve() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<Garbage> next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      free_merging(next);
      lock.lock();
    }
  }

  // fork() copies only the calling thread: the mutex must not be copied while the releaser's
  // thread holds it, and the child must neither wait for that thread nor signal the condition
  // it may have been waiting on, which is made anew; what was still queued is freed by the
  // child's own thread or at its exit.
  static void before_fork() noexcept { instance().mutex_.lock(); }
  static void after_fork_in_parent() noexcept { instance().mutex_.unlock(); }
  static void after_fork_in_child() noexcept {
    Releaser& releaser = instance();
    if (releaser.running_) {
      releaser.running_ = false;
      // Its storage is reused without running its destructor, which may be skipped.
      new (&releaser.wake_) std::condition_variable();
    }
    releaser.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Garbage>> queue_;
  pthread_t thread_{};
  bool running_ = false;
  bool closing_ = false;
};

}  // namespace

void release_later(std::unique_ptr<Garbage> garbage) noexcept {
  Releaser::instance().take(std::move(garbage));
}

namespace {

// Told by the releaser once the garbage it wraps is destroyed; shared, since a caller stopped by a
// signal handler no longer waits for it.
struct Freed {
  std::mutex mutex;
  std::condition_variable done;
  bool freed = false;
};

class Watched final : public Garbage {
 public:
  Watched(std::unique_ptr<Garbage> garbage, std::shared_ptr<Freed> freed) noexcept
      : garbage_(std::move(garbage)), freed_(std::move(freed)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() override {
    free_merging(garbage_);
    {
      std::lock_guard<std::mutex> lock(freed_->mutex);
      freed_->freed = true;
    }
    freed_->done.notify_one();
  }

 private:
  std::unique_ptr<Garbage> garbage_;
  std::shared_ptr<Freed> freed_;
};

}  // namespace

bool release_waiting(std::unique_ptr<Garbage> garbage) noexcept {
  std::shared_ptr<Freed> freed;
  std::unique_ptr<Garbage> watched;
  try {
    freed = std::make_shared<Freed>();
    watched = std::make_unique<Watched>(std::move(garbage), freed);
  } catch (...) {
    // Without memory to watch the releaser, the garbage is freed here.
    GilRelease unlocked;
    garbage.reset();  // NOLINT(bugprone-use-after-move): kept when the wrapper was not made
    return true;
  }
  Releaser::instance().take(std::move(watched));
  // As often as a caller waiting for the worker runs the handlers; a handler's exception is left
  // set for the caller.
  constexpr std::chrono::milliseconds kWake{20};
  for (;;) {
    {
      GilRelease unlocked;
      std::unique_lock<std::mutex> lock(freed->mutex);
      if (freed->done.wait_for(lock, kWake, [&freed] { return freed->freed; })) return true;
    }
    if (PyErr_CheckSignals() != 0) return false;
  }
}

}  // namespace varnel::runtime
