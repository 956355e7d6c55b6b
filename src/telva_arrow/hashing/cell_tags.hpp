#pragma once

#include <cstdint>

namespace telva_arrow::hashing {

// The first byte of every cell in the canonical encoding that row and cell hashes are taken
// over. The scalar encoder and the vector-lane kernels must write the same bytes, so both take
// the tags from here.
inline constexpr std::uint8_t TAG_NULL = 0x00;
inline constexpr std::uint8_t TAG_INT = 0x01;
inline constexpr std::uint8_t TAG_FLOAT = 0x02;
inline constexpr std::uint8_t TAG_DECIMAL = 0x03;
inline constexpr std::uint8_t TAG_UTF8 = 0x04;
inline constexpr std::uint8_t TAG_BINARY = 0x05;
inline constexpr std::uint8_t TAG_TIMESTAMP = 0x06;
inline constexpr std::uint8_t TAG_DATE = 0x07;
inline constexpr std::uint8_t TAG_TIME = 0x08;
inline constexpr std::uint8_t TAG_DURATION = 0x09;
inline constexpr std::uint8_t TAG_INTERVAL = 0x0A;

}  // namespace telva_arrow::hashing
