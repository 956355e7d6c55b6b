// The hash key of one diff and the hasher of one key, row or cell hash.
#pragma once

#include <cstdint>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/siphash.hpp"

namespace telva_arrow::hashing {

// Hash domains: the first byte of every hash.
inline constexpr std::uint8_t kKeyDomain = 0x01;
inline constexpr std::uint8_t kRowDomain = 0x02;
inline constexpr std::uint8_t kCellDomain = 0x03;

class CellHasher;

// The two key words of the run's keyed SipHash-1-3-128, drawn once per diff from the operating
// system's random source, so that hash values differ from run to run and never leave the process.
// Plain data, shared read-only by every worker.
struct RowHasher {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // Draws 16 bytes from the OS (getrandom): k0 from the first 8, k1 from the next 8, each read
  // little-endian. Failure is `Read` "could not obtain a random hash key from the OS: {error}".
  static TableResult<RowHasher> make();

  // A fresh hasher keyed with (k0, k1).
  CellHasher start() const noexcept;

  friend bool operator==(const RowHasher&, const RowHasher&) = default;
};

// One SipHash-1-3-128 computation keyed with the run's RowHasher: consumes a plain byte stream
// (the domain byte, then canonical cell encodings) and yields the hash.
class CellHasher {
 public:
  explicit CellHasher(const RowHasher& key) noexcept : state_(key.k0, key.k1) {}

  void write_u8(std::uint8_t byte) noexcept { state_.write_u8(byte); }
  void write_bytes(const std::uint8_t* data, std::size_t size) noexcept {
    state_.write_bytes(data, size);
  }
  u128 finish() const noexcept { return state_.finish(); }

  SipHash13& state() noexcept { return state_; }

 private:
  SipHash13 state_;
};

inline CellHasher RowHasher::start() const noexcept {
  return CellHasher(*this);
}

}  // namespace telva_arrow::hashing
