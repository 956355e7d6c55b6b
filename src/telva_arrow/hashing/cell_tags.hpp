#pragma once

#include <cstdint>

namespace telva_arrow::hashing {

// The first byte of every cell in the canonical encoding that row and cell hashes are taken
// over. The scalar encoder and the vector-lane kernels must write the same bytes, so both take
// the tags from here.
inline constexpr std::uint8_t kTagNull = 0x00;
inline constexpr std::uint8_t kTagInt = 0x01;
inline constexpr std::uint8_t kTagFloat = 0x02;
inline constexpr std::uint8_t kTagDecimal = 0x03;
inline constexpr std::uint8_t kTagUtf8 = 0x04;
inline constexpr std::uint8_t kTagBinary = 0x05;
inline constexpr std::uint8_t kTagTimestamp = 0x06;
inline constexpr std::uint8_t kTagDate = 0x07;
inline constexpr std::uint8_t kTagTime = 0x08;
inline constexpr std::uint8_t kTagDuration = 0x09;
inline constexpr std::uint8_t kTagInterval = 0x0A;

// The one NaN every float cell's NaN is encoded as, whatever its sign and payload.
inline constexpr std::uint64_t kCanonicalNan = 0x7FF8000000000000ULL;

}  // namespace telva_arrow::hashing
