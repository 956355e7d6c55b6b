#include "telva_core/value/shared_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace telva_core {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  void* raw = ::operator new(std::max(sizeof(Block), offsetof(Block, bytes) + text.size()));
  block_ = new (raw) Block{{1}, text.size(), {}};
  std::memcpy(static_cast<char*>(raw) + offsetof(Block, bytes), text.data(), text.size());
}

void SharedText::release_block() noexcept {
  // acq_rel so that the last owner sees every write made through the other owners before freeing.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

}  // namespace telva_core
