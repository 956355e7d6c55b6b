// WTF-8 iteration and the Str payload.
#include <cstdint>
#include <cstring>
#include <string>

#include "telva_base/check.hpp"
#include "telva_base/utf8.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value {

namespace utf8 = telva_base::utf8;

// The lead byte alone sets the width, and a decode that consumes exactly that width yields a Char.
// Anything else is read as a three-byte surrogate, so ED A0 80 comes out as code 0xD800.
std::optional<Wtf8Char> Wtf8Chars::next() {
  if (rest_.empty()) return std::nullopt;
  const std::size_t width = utf8::lead_width(static_cast<unsigned char>(rest_[0]));
  // substr clamps to what is left, so without this test a cut-off sequence would reach decode as a
  // shorter one.
  TELVA_CHECK(rest_.size() >= width, "a Str holding truncated WTF-8");
  char32_t cp = 0;
  if (utf8::decode(rest_.substr(0, width), cp) == width) {
    rest_.remove_prefix(width);
    return Wtf8Char{Wtf8Char::Kind::Char, static_cast<std::uint32_t>(cp)};
  }
  // The width may be 1 or 2 when decode refuses the bytes, so the three-byte read needs its own
  // test.
  TELVA_CHECK(rest_.size() >= 3, "a Str holding truncated WTF-8");
  const char32_t unit = utf8::three_byte_code(rest_);
  rest_.remove_prefix(3);
  return Wtf8Char{Wtf8Char::Kind::Surrogate, static_cast<std::uint32_t>(unit)};
}

Str::Str(StrKind kind, std::string_view bytes) : kind_(kind), data_(nullptr) {
  const std::size_t n = bytes.size();
  // The length is kept in 48 bits.
  TELVA_CHECK(n < (std::size_t{1} << 48), "a string of 256 TiB or more");
  // A length of 2^32 + 5 is stored as size_hi_ 1 and size_lo_ 5; size() joins them again.
  size_hi_ = static_cast<std::uint16_t>(n >> 32);
  size_lo_ = static_cast<std::uint32_t>(n);
  // An empty string keeps data_ null, which costs no allocation and which delete[] accepts.
  if (n != 0) {
    data_ = new char[n];
    std::memcpy(data_, bytes.data(), n);
  }
}

Str Str::utf8(std::string_view bytes) {
  TELVA_DCHECK(utf8::is_valid(bytes), "Str::utf8 of bytes that are not UTF-8");
  return Str(StrKind::Utf8, bytes);
}

Str Str::wtf8(std::string_view bytes) {
  TELVA_DCHECK(!utf8::is_valid(bytes), "Str::wtf8 of valid UTF-8");
  return Str(StrKind::Wtf8, bytes);
}

Str Str::from_bytes(std::string_view bytes) {
  return Str(utf8::is_valid(bytes) ? StrKind::Utf8 : StrKind::Wtf8, bytes);
}

Str Str::from_key(const Key& key) {
  return Str(key.kind() == KeyKind::Interned ? StrKind::Utf8 : StrKind::Wtf8, key.bytes());
}

Str::Str(const Str& other) : Str(other.kind_, other.bytes()) {}

Str::Str(Str&& other) noexcept
    : kind_(other.kind_), size_hi_(other.size_hi_), size_lo_(other.size_lo_), data_(other.data_) {
  // Without this reset both strings would delete the same buffer.
  other.kind_ = StrKind::Utf8;
  other.size_hi_ = 0;
  other.size_lo_ = 0;
  other.data_ = nullptr;
}

Str& Str::operator=(const Str& other) {
  // The copy is complete before the move assignment frees the old buffer, so a failed allocation
  // leaves this string unchanged.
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
  return utf8::decode_lossy(bytes());
}

}  // namespace telva_core::value
