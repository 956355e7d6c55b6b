/*
 * Converts between native integers, doubles, byte strings, decimal text and a sign plus a vector
 * of 64-bit digits, least significant first. The factories fill the digits and sign of a fresh
 * object, and those whose top digit may be zero finish with normalise(). The readers and
 * comparisons rely on that canonical form: they take digits_.back() as non-zero and a longer
 * vector as a larger magnitude. Byte export builds on the magnitude bytes, sharing its negation
 * step with byte import.
 */
#include "telva_core/value/bigint.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

namespace telva_core::bigint {

namespace {

using u128 = unsigned __int128;

// Two's-complement negation of a little-endian byte string, in place.
void negate_bytes(std::vector<std::uint8_t>& bytes) noexcept {
  // The initial carry is the +1 of "invert and add one"; it moves past a byte only when that byte
  // was 0x00, since 0xFF + 1 = 0x100.
  unsigned carry = 1;
  for (auto& b : bytes) {
    unsigned v = static_cast<std::uint8_t>(~b) + carry;
    b = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
}

}  // namespace

// Only the zero case touches the sign, so a caller must set Positive or Negative itself when
// digits remain.
void BigInt::normalise() noexcept {
  while (!digits_.empty() && digits_.back() == 0) digits_.pop_back();
  if (digits_.empty()) sign_ = Sign::Zero;
}

BigInt BigInt::from_u64(std::uint64_t v) {
  BigInt r;
  if (v != 0) {
    r.digits_.push_back(v);
    r.sign_ = Sign::Positive;
  }
  return r;
}

BigInt BigInt::from_i64(std::int64_t v) {
  if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
  BigInt r;
  // Negating in unsigned arithmetic keeps -2^63 exact.
  r.digits_.push_back(0 - static_cast<std::uint64_t>(v));
  r.sign_ = Sign::Negative;
  return r;
}

BigInt BigInt::from_u128(u128 v) {
  BigInt r;
  r.digits_ = {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  r.sign_ = Sign::Positive;
  r.normalise();
  return r;
}

// The sign can be overwritten after from_u128 because v < 0 guarantees a non-zero magnitude.
// Unsigned subtraction also covers -2^127, whose magnitude does not fit in __int128.
BigInt BigInt::from_i128(__int128 v) {
  if (v >= 0) return from_u128(static_cast<u128>(v));
  BigInt r = from_u128(u128{0} - static_cast<u128>(v));
  r.sign_ = Sign::Negative;
  return r;
}

BigInt BigInt::from_signed_le_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return BigInt();
  std::vector<std::uint8_t> mag(bytes.begin(), bytes.end());
  const bool negative = (mag.back() & 0x80) != 0;
  // The result is read as unsigned, so the most negative value of a width works too: 0x80 negates
  // to 0x80, magnitude 128. {0x00, 0xFF} becomes {0x00, 0x01}, giving -256.
  if (negative) negate_bytes(mag);
  BigInt r;
  r.digits_.assign((mag.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < mag.size(); ++i) {
    r.digits_[i / 8] |= static_cast<std::uint64_t>(mag[i]) << (8 * (i % 8));
  }
  r.sign_ = negative ? Sign::Negative : Sign::Positive;
  r.normalise();
  return r;
}

BigInt BigInt::from_sign_magnitude(Sign sign, std::vector<std::uint64_t> digits) {
  BigInt r;
  r.digits_ = std::move(digits);
  // Zero with non-zero digits is taken as positive; otherwise the object would have digits but
  // claim to be zero. normalise() restores Zero if no digit survives.
  r.sign_ = sign == Sign::Zero ? Sign::Positive : sign;
  r.normalise();
  return r;
}

std::optional<BigInt> BigInt::from_f64_exact(double v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  // Catches -0.0 as well, which becomes plain zero.
  if (v == 0) return BigInt();
  int exp = 0;
  const double frac = std::frexp(std::fabs(v), &exp);  // |v| = frac * 2^exp, frac in [0.5, 1)
  // 53 significant bits at most, so the scaled fraction is an exact integer.
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int shift = exp - 53;
  BigInt r;
  r.sign_ = v < 0 ? Sign::Negative : Sign::Positive;
  if (shift <= 0) {
    // Integral, so the bits shifted out are zero.
    r.digits_.push_back(mant >> -shift);
  } else {
    const int whole = shift / 64;
    const int bits = shift % 64;
    r.digits_.assign(static_cast<std::size_t>(whole), 0);
    r.digits_.push_back(mant << bits);
    // A shift by 64 would be undefined, hence the test. The spill-over may be zero, and
    // normalise() then drops it. For 2^64, mant is 2^52 and shift is 12: the low digit becomes 0
    // and this one 1.
    if (bits != 0) r.digits_.push_back(mant >> (64 - bits));
  }
  r.normalise();
  return r;
}

std::uint64_t BigInt::bit_length() const noexcept {
  if (digits_.empty()) return 0;
  // Counts every lower digit as a full 64 bits: {0, 1}, which is 2^64, gives 64 + 1 = 65.
  return 64 * (digits_.size() - 1) + static_cast<std::uint64_t>(std::bit_width(digits_.back()));
}

std::optional<__int128> BigInt::to_i128() const noexcept {
  if (digits_.size() > 2) return std::nullopt;
  u128 mag = 0;
  if (!digits_.empty()) mag = digits_[0];
  if (digits_.size() == 2) mag |= static_cast<u128>(digits_[1]) << 64;
  constexpr u128 kTop = u128{1} << 127;
  if (sign_ == Sign::Negative) {
    // The negative range reaches one further than the positive one, so a magnitude of exactly
    // 2^127 is accepted here and rejected below.
    if (mag > kTop) return std::nullopt;
    return static_cast<__int128>(u128{0} - mag);
  }
  if (mag >= kTop) return std::nullopt;
  return static_cast<__int128>(mag);
}

double BigInt::to_f64() const noexcept {
  if (digits_.empty()) return 0.0;
  const std::uint64_t bits = bit_length();
  double magnitude;
  if (bits <= 64) {
    // The conversion of a 64-bit unsigned integer rounds to nearest, ties to even.
    magnitude = static_cast<double>(digits_[0]);
  } else {
    // Keep the top 64 bits and fold every dropped bit into the lowest kept one (round to odd):
    // 64 bits leave 11 below the double's precision, so the one rounding that follows is exact
    // to the full value.
    const std::uint64_t dropped = bits - 64;
    // The 64-bit window starts at bit "dropped" and may straddle two digits. For 2^64 + 1, bits is
    // 65 and dropped is 1, so top is 2^63 and the lost low bit makes it 2^63 + 1. With a non-zero
    // offset, word + 1 is the last digit, so the read stays in bounds.
    const std::size_t word = dropped / 64;
    const unsigned offset = dropped % 64;
    std::uint64_t top = digits_[word] >> offset;
    if (offset != 0) top |= digits_[word + 1] << (64 - offset);
    bool sticky = offset != 0 && (digits_[word] & ((std::uint64_t{1} << offset) - 1)) != 0;
    for (std::size_t i = 0; i < word && !sticky; ++i) sticky = digits_[i] != 0;
    if (sticky) top |= 1;
    // The top bit of the window is set, so the value is at least 2^1088, far beyond the double
    // range. Returning early also keeps the cast of dropped to int in range.
    if (dropped >= 1025) {
      magnitude = HUGE_VAL;
    } else {
      // ldexp scales exactly and gives an infinity on overflow.
      magnitude = std::ldexp(static_cast<double>(top), static_cast<int>(dropped));
    }
  }
  return sign_ == Sign::Negative ? -magnitude : magnitude;
}

std::string BigInt::to_decimal() const {
  if (digits_.empty()) return "0";
  constexpr std::uint64_t kChunk = 10000000000000000000ULL;  // 10^19
  std::vector<std::uint64_t> work(digits_);
  std::vector<std::uint64_t> chunks;  // base 10^19, least significant first
  while (!work.empty()) {
    u128 rem = 0;
    // Long division by 10^19 from the top digit down. The remainder stays below kChunk, so each
    // quotient fits in 64 bits; what is left over at the end is the next chunk.
    for (std::size_t i = work.size(); i-- > 0;) {
      const u128 cur = (rem << 64) | work[i];
      work[i] = static_cast<std::uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    chunks.push_back(static_cast<std::uint64_t>(rem));
    while (!work.empty() && work.back() == 0) work.pop_back();
  }
  std::string out;
  if (sign_ == Sign::Negative) out.push_back('-');
  out += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    // Inner chunks need their leading zeros back: 10^19 splits into chunks 0 and 1, printed as "1"
    // followed by nineteen zeros.
    out.append(19 - part.size(), '0');
    out += part;
  }
  return out;
}

std::vector<std::uint8_t> BigInt::magnitude_le_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(digits_.size() * 8);
  for (std::uint64_t d : digits_) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
  }
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<std::uint8_t> BigInt::to_signed_le_bytes() const {
  std::vector<std::uint8_t> out = magnitude_le_bytes();
  if (sign_ == Sign::Negative) {
    negate_bytes(out);
    // Negation can clear the top bit, which would read back as positive: -255 has magnitude 0xFF,
    // negates to 0x01 and needs 0xFF appended. -128 stays the single byte 0x80.
    if ((out.back() & 0x80) == 0) out.push_back(0xFF);
  } else if ((out.back() & 0x80) != 0) {
    // A positive value with its top bit set needs a zero byte, so 128 becomes {0x80, 0x00}.
    out.push_back(0);
  }
  return out;
}

std::strong_ordering BigInt::cmp_magnitude(const BigInt& a, const BigInt& b) noexcept {
  if (a.digits_.size() != b.digits_.size()) return a.digits_.size() <=> b.digits_.size();
  for (std::size_t i = a.digits_.size(); i-- > 0;) {
    if (a.digits_[i] != b.digits_[i]) return a.digits_[i] <=> b.digits_[i];
  }
  return std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
  if (a.sign_ != b.sign_) {
    return static_cast<int>(a.sign_) <=> static_cast<int>(b.sign_);
  }
  const auto mag = BigInt::cmp_magnitude(a, b);
  // Comparing 0 with the ordering reverses it, since the larger magnitude is the smaller negative
  // number: -5 against -3 has magnitude "greater" and yields "less".
  return a.sign_ == Sign::Negative ? 0 <=> mag : mag;
}

}  // namespace telva_core::bigint
