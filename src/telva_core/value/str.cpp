// UTF-8 validity, lossy decoding, WTF-8 iteration and the Str payload.
#include <cstdint>
#include <cstring>
#include <string>

#include "telva_base/check.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value {

namespace {

// Length of the valid UTF-8 sequence starting at bytes[0], or 0 when it is not one. Writes the
// scalar value to *out when valid.
std::size_t valid_sequence(std::string_view bytes, std::uint32_t* out) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t width;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates are not valid UTF-8
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < width) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  *out = cp;
  return width;
}

// Length of the maximal prefix of an ill-formed sequence at bytes[0] (at least 1): the lead byte
// and the continuation bytes that could still have begun a valid sequence.
std::size_t maximal_subpart(std::string_view bytes) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t b0 = b(0);
  std::size_t width;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  if (n < bytes.size() && b(n) >= lo && b(n) <= hi) {
    ++n;
    while (n < width && n < bytes.size() && (b(n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    const std::size_t n = valid_sequence(bytes.substr(i), &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    const std::size_t n = valid_sequence(bytes.substr(i), &cp);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(bytes.substr(i));
    }
  }
  return out;
}

std::optional<Wtf8Char> Wtf8Chars::next() {
  if (rest_.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(rest_[0]);
  std::size_t width = 4;
  if (b0 < 0x80) {
    width = 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    width = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3;
  }
  TELVA_CHECK(rest_.size() >= width, "a Str holding truncated WTF-8");
  std::uint32_t cp;
  if (valid_sequence(rest_.substr(0, width), &cp) == width) {
    rest_.remove_prefix(width);
    return Wtf8Char{Wtf8Char::Kind::Char, cp};
  }
  TELVA_CHECK(rest_.size() >= 3, "a Str holding truncated WTF-8");
  const auto b1 = static_cast<std::uint8_t>(rest_[1]);
  const auto b2 = static_cast<std::uint8_t>(rest_[2]);
  rest_.remove_prefix(3);
  return Wtf8Char{
      Wtf8Char::Kind::Surrogate,
      static_cast<std::uint32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F))};
}

Str::Str(StrKind kind, std::string_view bytes) : kind_(kind), data_(nullptr) {
  const std::size_t n = bytes.size();
  // The length is kept in 48 bits.
  TELVA_CHECK(n < (std::size_t{1} << 48), "a string of 256 TiB or more");
  size_hi_ = static_cast<std::uint16_t>(n >> 32);
  size_lo_ = static_cast<std::uint32_t>(n);
  if (n != 0) {
    data_ = new char[n];
    std::memcpy(data_, bytes.data(), n);
  }
}

Str Str::utf8(std::string_view bytes) {
  TELVA_DCHECK(value::is_utf8(bytes), "Str::utf8 of bytes that are not UTF-8");
  return Str(StrKind::Utf8, bytes);
}

Str Str::wtf8(std::string_view bytes) {
  TELVA_DCHECK(!value::is_utf8(bytes), "Str::wtf8 of valid UTF-8");
  return Str(StrKind::Wtf8, bytes);
}

Str Str::from_bytes(std::string_view bytes) {
  return Str(value::is_utf8(bytes) ? StrKind::Utf8 : StrKind::Wtf8, bytes);
}

Str Str::from_key(const Key& key) {
  return Str(key.kind() == KeyKind::Interned ? StrKind::Utf8 : StrKind::Wtf8, key.bytes());
}

Str::Str(const Str& other) : Str(other.kind_, other.bytes()) {}

Str::Str(Str&& other) noexcept
    : kind_(other.kind_), size_hi_(other.size_hi_), size_lo_(other.size_lo_), data_(other.data_) {
  other.kind_ = StrKind::Utf8;
  other.size_hi_ = 0;
  other.size_lo_ = 0;
  other.data_ = nullptr;
}

Str& Str::operator=(const Str& other) {
  if (this != &other) *this = Str(other);
  return *this;
}

Str& Str::operator=(Str&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    kind_ = other.kind_;
    size_hi_ = other.size_hi_;
    size_lo_ = other.size_lo_;
    data_ = other.data_;
    other.kind_ = StrKind::Utf8;
    other.size_hi_ = 0;
    other.size_lo_ = 0;
    other.data_ = nullptr;
  }
  return *this;
}

std::string Str::display() const {
  if (is_utf8()) return std::string(bytes());
  return decode_lossy(bytes());
}

}  // namespace telva_core::value
