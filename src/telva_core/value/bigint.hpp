// Arbitrary-precision signed integer: a sign and a magnitude of 64-bit digits.
//
// Only what the value side needs: exact construction (machine integers, two's-complement bytes,
// integral doubles), exact comparison, decimal text and correctly rounded conversion to double.
// No arithmetic beyond that. Invariant: the magnitude has no most-significant zero digit, and zero
// is the empty magnitude with sign Zero, so equal integers have equal representations.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telva_core::bigint {

enum class Sign : std::int8_t { Negative = -1, Zero = 0, Positive = 1 };

class BigInt {
 public:
  BigInt() noexcept = default;  // zero

  static BigInt from_u64(std::uint64_t v);
  static BigInt from_i64(std::int64_t v);
  static BigInt from_u128(unsigned __int128 v);
  static BigInt from_i128(__int128 v);
  // Little-endian two's complement, as int.to_bytes(n, "little", signed=True) writes it. An empty
  // span is zero.
  static BigInt from_signed_le_bytes(std::span<const std::uint8_t> bytes);
  // A sign and a little-endian magnitude; leading zero digits are dropped, an all-zero magnitude
  // gives zero whatever the sign.
  static BigInt from_sign_magnitude(Sign sign, std::vector<std::uint64_t> digits);
  // The exact integer value of an integral finite double; nothing for fractions, NaN, infinities.
  static std::optional<BigInt> from_f64_exact(double v);

  Sign sign() const noexcept { return sign_; }
  bool is_zero() const noexcept { return sign_ == Sign::Zero; }
  bool is_negative() const noexcept { return sign_ == Sign::Negative; }
  // Magnitude digits, least significant first; empty for zero.
  std::span<const std::uint64_t> digits() const noexcept { return digits_; }
  // Number of significant bits of the magnitude (0 for zero), like int.bit_length().
  std::uint64_t bit_length() const noexcept;

  std::optional<__int128> to_i128() const noexcept;
  // Nearest double, ties to even, an infinity of the value's sign beyond the finite range: the
  // same result as Python's float(int) minus its OverflowError.
  double to_f64() const noexcept;
  // Decimal digits with a leading "-" for negative values.
  std::string to_decimal() const;
  // Shortest little-endian two's complement that keeps the sign (zero is the single byte 0).
  std::vector<std::uint8_t> to_signed_le_bytes() const;
  // Little-endian bytes of the magnitude without trailing zero bytes (zero is the single byte 0).
  std::vector<std::uint8_t> magnitude_le_bytes() const;

  // Magnitudes only, sign ignored.
  static std::strong_ordering cmp_magnitude(const BigInt& a, const BigInt& b) noexcept;

  friend bool operator==(const BigInt& a, const BigInt& b) noexcept {
    return a.sign_ == b.sign_ && a.digits_ == b.digits_;
  }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept;

 private:
  void normalise() noexcept;

  std::vector<std::uint64_t> digits_;
  Sign sign_ = Sign::Zero;
};

}  // namespace telva_core::bigint
