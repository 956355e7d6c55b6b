/*
 * Rounds a byte range inward to page boundaries before passing it to `madvise`, using a page size
 * cached on first use.
 */
#include "telva_arrow/common/page_advice.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace telva_arrow::common {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long reported = sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

void advise_whole_pages(const void* data, std::size_t bytes, int advice) noexcept {
  if (data == nullptr) return;
  const std::size_t page = page_size();
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // With 4096-byte pages, 8000 bytes at address 5000 give [8192, 12288), one page.
  const std::uintptr_t begin = (first + page - 1) / page * page;
  const std::uintptr_t end = (first + bytes) / page * page;
  // A range covering no whole page can give `begin > end`, whose difference would wrap.
  if (begin < end) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace telva_arrow::common
