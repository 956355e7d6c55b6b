// Immutable UTF-8 text with an atomic reference count.
//
// Class names, interned dict-key texts and the texts of class records are repeated across a whole
// value tree, so they are shared instead of copied: copying a SharedText bumps the count. The count
// is atomic because values built on the calling thread are read and released on the diff worker.
// This is the only reference-counted thing inside a value.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telva_core {

class SharedText {
 public:
  // An empty text. Also the state a SharedText is left in after being moved from.
  SharedText() noexcept = default;
  explicit SharedText(std::string_view text);

  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  // Assigning the same block, to itself included, changes nothing.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  SharedText& operator=(const SharedText& other) noexcept {
    if (block_ != other.block_) {
      release();
      block_ = other.block_;
      retain();
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->bytes, block_->size);
  }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }

  // Whether both refer to the very same shared block (not merely equal text).
  bool same_block(const SharedText& other) const noexcept { return block_ == other.block_; }
  // Current number of owners; for tests and diagnostics only.
  std::size_t use_count() const noexcept {
    return block_ == nullptr ? 0 : block_->refs.load(std::memory_order_relaxed);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    char bytes[1];  // size bytes follow, not NUL-terminated
  };

  void retain() noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Moved-from texts are released far more often than live ones, and that test stays inline.
  void release() noexcept {
    if (block_ != nullptr) release_block();
  }
  void release_block() noexcept;

  Block* block_ = nullptr;
};

}  // namespace telva_core
