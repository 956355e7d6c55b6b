// Advice to the kernel about the pages of a byte range, for the engine's large buffers: handing
// pages back once their bytes are consumed, asking for huge pages before they are written.
#pragma once

#include <cstddef>

namespace telva_arrow::common {

// The system's page size, read once.
std::size_t page_size() noexcept;

// Gives `advice` (an madvise constant) for the pages that lie wholly inside [data, data + bytes);
// pages the range only partly covers may hold someone else's bytes and are left alone. Advice
// only: a refusal changes no byte, at most what stays resident.
void advise_whole_pages(const void* data, std::size_t bytes, int advice) noexcept;

}  // namespace telva_arrow::common
