#include "telva_arrow/common/mapped_array.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "telva_arrow/common/page_advice.hpp"

namespace telva_arrow::common {
namespace {

// The first mapping of an array; smaller arrays leave the rest of it untouched, hence not
// resident.
constexpr std::size_t kFirstMapping = std::size_t{1} << 20;

std::size_t round_up_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see mremap: a mapping moved onto addresses another thread wrote before
// keeps that thread's writes in the sanitizer's shadow, and the next write there reads as a race.
// Under it an array grows by a fresh mapping and a copy, which it does see.
constexpr bool kGrowByRemap = false;
#else
constexpr bool kGrowByRemap = true;
#endif

// From this size on, glibc's malloc maps every block on its own (its mmap threshold rises with the
// blocks freed, but never past 32 MiB), so the advice reaches only the buffer's own pages and never
// the heap that smaller blocks share.
constexpr std::size_t kHugeAdviceMin = std::size_t{32} << 20;

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  if (bytes >= kHugeAdviceMin) advise_whole_pages(data, bytes, MADV_HUGEPAGE);
}

void AnonymousPages::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t doubled = capacity_ > static_cast<std::size_t>(-1) / 2 ? bytes : 2 * capacity_;
  const std::size_t wanted = round_up_to_pages(std::max({bytes, doubled, kFirstMapping}));
  void* mapped = data_ != nullptr && kGrowByRemap ? mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                                                  : mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  if (data_ != nullptr && !kGrowByRemap) {
    std::memcpy(mapped, data_, capacity_);
    munmap(data_, capacity_);
  }
  data_ = static_cast<std::byte*>(mapped);
  capacity_ = wanted;
  // Huge pages where the system offers them on request: one fault and one page-table entry per
  // 2 MiB instead of 512. Advice only; refused, the array works on small pages.
  madvise(data_, capacity_, MADV_HUGEPAGE);
}

void AnonymousPages::release(std::size_t from, std::size_t to) noexcept {
  const std::size_t end = std::min(to, capacity_);
  // Private anonymous pages given back this way are gone at once and read as zeros if touched
  // again; a failure leaves them resident, which costs memory, not correctness.
  if (from < end) advise_whole_pages(data_ + from, end - from, MADV_DONTNEED);
}

void AnonymousPages::reset() noexcept {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace telva_arrow::common
