// Helpers shared by the files of the value model (value*.cpp); not part of its interface.
#pragma once

#include <compare>

namespace telva_core::value::internal {

inline std::weak_ordering weak(std::strong_ordering o) noexcept {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace telva_core::value::internal
