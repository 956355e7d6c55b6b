// The 128-bit unsigned integer of key, row and cell hashes.
#pragma once

#include <cstdint>
#include <functional>

namespace telva_arrow {

using u128 = unsigned __int128;

inline constexpr std::uint64_t low64(u128 value) noexcept {
  return static_cast<std::uint64_t>(value);
}
inline constexpr std::uint64_t high64(u128 value) noexcept {
  return static_cast<std::uint64_t>(value >> 64);
}

// Hash of a key hash for the engine's hash sets and maps. The values are already uniformly
// spread keyed SipHash outputs, so folding the halves is enough.
struct U128Hash {
  std::size_t operator()(u128 value) const noexcept {
    return static_cast<std::size_t>(low64(value) ^ high64(value));
  }
};

}  // namespace telva_arrow
