// Storage for the engine's large per-row arrays (a side's key and row hashes, tens to hundreds of
// megabytes), taken straight from the kernel as anonymous pages.
//
// Why not a vector: a vector grown by doubling holds its old and its new block at once while it
// copies, so an array of N bytes peaks near 2N; and a freed block below the allocator's mmap
// threshold (glibc raises it up to 32 MiB as large blocks are freed) stays resident in the
// thread's arena, where the next large array cannot use it. Here growth moves the page tables
// (mremap), never the bytes, pages are resident only once written, and a reader that consumed a
// stretch hands its pages back at once (`release`), so an array copied or scattered
// elsewhere is never held twice. The mappings ask for huge pages, so a large array is faulted in
// 2 MiB at a time rather than 4 KiB.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "telva_base/check.hpp"

namespace telva_arrow::common {

// Asks for huge pages over the whole pages of a large buffer someone else allocated (a vector's
// storage that the allocator mapped for it), before it is written: the pages are then faulted in
// 2 MiB at a time. Buffers under 32 MiB are left alone (see the source). Advice only; nothing
// changes where the system declines.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Untyped anonymous mapping; what MappedArray stands on. Allocation failure throws
// std::bad_alloc, as a vector's would.
class AnonymousPages {
 public:
  AnonymousPages() noexcept = default;
  AnonymousPages(const AnonymousPages&) = delete;
  AnonymousPages& operator=(const AnonymousPages&) = delete;
  AnonymousPages(AnonymousPages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  AnonymousPages& operator=(AnonymousPages&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~AnonymousPages() { reset(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // At least `bytes` of capacity, the contents kept; grows at least twofold, so that appending
  // costs amortised O(1) remappings.
  void reserve(std::size_t bytes);
  // Hands back the whole pages inside the byte range [from, to): they read as zeros afterwards.
  // The pages the range only partly covers stay.
  void release(std::size_t from, std::size_t to) noexcept;
  // Unmaps everything.
  void reset() noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// An append-only array of trivially copyable elements on AnonymousPages.
template <class T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are moved by remapping their pages");

 public:
  MappedArray() noexcept = default;
  // `n` elements whose bytes are all zero, at no cost: fresh anonymous pages read as zeros until
  // written, and are faulted in only where someone writes.
  static MappedArray zeroed(std::size_t n) {
    MappedArray array;
    array.extend(n);
    return array;
  }
  MappedArray(MappedArray&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  MappedArray& operator=(MappedArray&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() const noexcept { return reinterpret_cast<T*>(bytes_.data()); }
  T& operator[](std::size_t i) const noexcept {
    TELVA_DCHECK(i < size_, "index inside the array");
    return data()[i];
  }

  void reserve(std::size_t elements) {
    if (elements * sizeof(T) > bytes_.capacity()) bytes_.reserve(elements * sizeof(T));
  }
  void push_back(const T& value) {
    if ((size_ + 1) * sizeof(T) > bytes_.capacity()) bytes_.reserve((size_ + 1) * sizeof(T));
    data()[size_++] = value;
  }
  // Appends `count` elements for the caller to write.
  T* extend(std::size_t count) {
    reserve(size_ + count);
    T* at = data() + size_;
    size_ += count;
    return at;
  }
  // Elements [first, last) will not be read again: the pages they alone cover go back to the
  // kernel.
  void release(std::size_t first, std::size_t last) noexcept {
    bytes_.release(first * sizeof(T), last * sizeof(T));
  }
  void clear() noexcept {
    bytes_.reset();
    size_ = 0;
  }

 private:
  AnonymousPages bytes_;
  std::size_t size_ = 0;
};

}  // namespace telva_arrow::common
