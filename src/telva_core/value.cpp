/*
 * Builds, copies, compares and frees tagged values holding numbers, strings, date and time
 * records, item containers and keyed objects. Small date and time payloads are packed into the
 * header word, while containers and class-named dates sit on the heap behind a pointer in that
 * same word, so kind and flags must be read before it. Factories set up what later code leans on:
 * integers in their narrowest form, set items and object entries sorted without duplicates.
 * canonical_cmp orders values for sorting and key lookup, and Value::eq is a separate equality
 * that also looks at classes. Both walk nested containers on an explicit stack.
 */
#include "telva_core/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace telva_core::value {

namespace {

using datetime::Date;
using datetime::DateTime;
using datetime::Time;
using datetime::TimeDelta;

std::weak_ordering weak(std::strong_ordering o) noexcept {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// A LIFO stack whose first N frames live inline, so that short walks do not allocate.
template <class T, std::size_t N>
class SmallStack {
 public:
  // The spill vector is in use only while all N inline slots are full, because pop() drains the
  // spill first. That is what lets top() take the spill's back whenever there is one. With N = 16,
  // the 17th frame is the first to reach the heap.
  void push(const T& v) {
    if (inline_size_ < N && spill_.empty()) {
      inline_[inline_size_++] = v;
    } else {
      // This may reallocate the spill, so a reference obtained from top() must not be used after a
      // push.
      spill_.push_back(v);
    }
  }
  bool empty() const noexcept { return inline_size_ == 0 && spill_.empty(); }
  // Requires a non-empty stack, as does pop(): with nothing stored, the inline index would wrap
  // below zero.
  T& top() noexcept { return spill_.empty() ? inline_[inline_size_ - 1] : spill_.back(); }
  void pop() noexcept {
    if (spill_.empty()) {
      --inline_size_;
    } else {
      spill_.pop_back();
    }
  }

 private:
  std::array<T, N> inline_;
  std::size_t inline_size_ = 0;
  std::vector<T> spill_;
};

// ---- UTF-8 / WTF-8 ----------------------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at bytes[0], or 0 when it is not one. Writes the
// scalar value to *out when valid.
std::size_t valid_sequence(std::string_view bytes, std::uint32_t* out) noexcept {
  // Bytes are read as unsigned, since a plain char may be negative and would fail the range tests
  // below. The view must hold at least one byte. For E2 82 AC the lead gives 0x2, the next byte
  // makes it 0x82 and the last 0x20AC, with width 3.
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
  // Leads C0 and C1 are left out because they could only spell values below 0x80, which must use
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    // After E0 a second byte under A0 would encode a value below 0x800, an overlong form that
    // belongs in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates are not valid UTF-8
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    // F0 needs a second byte of at least 90 to reach 0x10000, and F4 one of at most 8F to stay
    // within 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads of b(1) and beyond, which are not bounds-checked.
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
  // The lead and second-byte ranges have to match those of valid_sequence, or decode_lossy would
  // cut bad input at the wrong places. E2 82 followed by 'A' yields 2, as both bytes could have
  // begun a character. ED A0 80 yields 1, because A0 is above the 9F limit after ED.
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
  // Just the second byte has a narrowed range. Later ones may be any continuation byte, so the
  // loop tests the top two bits alone.
  if (n < bytes.size() && b(n) >= lo && b(n) <= hi) {
    ++n;
    while (n < width && n < bytes.size() && (b(n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// ---- Packed date and time payloads ------------------------------------------------------------

template <class R>
struct Boxed {
  // The record is stored whole, because the value's header word then holds the address of this box
  // and has no room for packed fields.
  R record;
  SharedText name;
};

// The year takes bits 0 to 13, the month 14 to 17 and the day 18 to 22, 23 bits in all. 2024-03-15
// becomes 2024 + 3 * 16384 + 15 * 262144 = 3983336. Nothing is masked, so a year outside 0 to
// 16383 would spill into the other fields.
std::uint64_t pack_date(const Date& d) noexcept {
  return static_cast<std::uint64_t>(d.year) | (std::uint64_t{d.month} << 14) |
         (std::uint64_t{d.day} << 18);
}

Date unpack_date(std::uint64_t w) noexcept {
  return Date{static_cast<std::int32_t>(w & 0x3FFF), static_cast<std::uint8_t>((w >> 14) & 0xF),
              static_cast<std::uint8_t>((w >> 18) & 0x1F)};
}

// The hour takes 5 bits, minute and second 6 each, and the microsecond 20, enough for 999999 since
// 2^20 is 1048576. These 37 bits and the 23 of a date make 60, so a full datetime fits one 64-bit
// word. Field positions must stay in step with unpack_clock.
std::uint64_t pack_clock(std::uint8_t h, std::uint8_t m, std::uint8_t s,
                         std::uint32_t us) noexcept {
  return std::uint64_t{h} | (std::uint64_t{m} << 5) | (std::uint64_t{s} << 11) |
         (std::uint64_t{us} << 17);
}

struct Clock {
  std::uint8_t h, m, s;
  std::uint32_t us;
};

Clock unpack_clock(std::uint64_t w) noexcept {
  return Clock{static_cast<std::uint8_t>(w & 0x1F), static_cast<std::uint8_t>((w >> 5) & 0x3F),
               static_cast<std::uint8_t>((w >> 11) & 0x3F),
               static_cast<std::uint32_t>((w >> 17) & 0xFFFFF)};
}

std::string hex_lower(std::uint64_t v) {
  // Sixteen digits are the most a 64-bit number needs, and the last byte is for the terminator.
  // 255 gives "ff" and 0 gives "0".
  char buf[17];
  const int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

// ---- Canonical order of scalars -----------------------------------------------------------------

int kind_rank(const Value& v) noexcept {
  // Equal ranks imply the same kind, and for numbers the same integer or float side. scalar_cmp
  // and open_level depend on this, because they pick the accessor from the left value and apply it
  // to both.
  switch (v.kind()) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Bool:
      return 1;
    case ValueKind::Number:
      // Integers and floats get separate ranks, so they are not compared by magnitude: 5 sorts
      // before 1.5, and 1 and 1.0 are distinct in sets and as keys.
      return v.as_number().is_float() ? 3 : 2;
    case ValueKind::Str:
      return 4;
    case ValueKind::Tuple:
      return 5;
    case ValueKind::FrozenSet:
      return 6;
    case ValueKind::List:
      return 7;
    case ValueKind::Set:
      return 8;
    case ValueKind::Object:
      return 9;
    case ValueKind::DateTime:
      return 10;
    case ValueKind::Date:
      return 11;
    case ValueKind::Time:
      return 12;
    case ValueKind::TimeDelta:
      return 13;
  }
  // Only the constructors set a kind, and every kind is named above.
  TELVA_DCHECK(false, "a value kind outside the enumeration");
  return 0;
}

// IEEE 754 total order with -0.0 folded into +0.0.
std::int64_t float_order_key(double x) noexcept {
  // Adding +0.0 turns -0.0 into +0.0 and leaves other numbers as they are. NaN skips the addition
  // so that its bit pattern is kept as its sort position.
  if (!std::isnan(x)) x = x + 0.0;
  auto bits = std::bit_cast<std::int64_t>(x);
  // The raw bits of negative doubles grow with magnitude, the wrong way round for a signed
  // comparison, so the low 63 bits are flipped. -1.0 becomes 0xC00FFFFFFFFFFFFF and -2.0 becomes
  // 0xBFFFFFFFFFFFFFFF, which is the smaller signed integer. NaNs land beyond the infinity of
  // their sign, which keeps the order total.
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

std::weak_ordering datetime_cmp(const DateTime& a, const DateTime& b) noexcept {
  // The instant decides first. For equal instants a value without an offset precedes one with an
  // offset, and then the smaller offset goes first, so two datetimes are equivalent here only if
  // they agree in all of this.
  if (auto c = a.instant() <=> b.instant(); c != 0) return weak(c);
  const bool aa = a.utc_offset.has_value();
  const bool ba = b.utc_offset.has_value();
  if (aa != ba) return aa ? std::weak_ordering::greater : std::weak_ordering::less;
  if (!aa) return std::weak_ordering::equivalent;
  return weak(*a.utc_offset <=> *b.utc_offset);
}

std::weak_ordering time_cmp(const Time& a, const Time& b) noexcept {
  const bool aa = a.utc_offset.has_value();
  const bool ba = b.utc_offset.has_value();
  if (aa != ba) return aa ? std::weak_ordering::greater : std::weak_ordering::less;
  // Turns the time into microseconds after removing the offset, which is in seconds. 10:00 at
  // offset 3600 gives 36000 - 3600 = 32400 seconds, the same as 09:00 at offset 0. The result is
  // not wrapped to a day, so 00:30 at offset 3600 gives -1800 seconds and sorts before 00:00 at
  // offset 0.
  const auto clock = [](const Time& t) {
    return ((std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second) -
            t.utc_offset.value_or(0)) *
               1000000 +
           t.microsecond;
  };
  if (auto c = clock(a) <=> clock(b); c != 0) return weak(c);
  // Breaks ties between equal clocks by offset, so 09:00 at 0 precedes 10:00 at 3600. Without it
  // SetItems::make would merge the two. When neither has an offset, this compares 0 with 0.
  return weak(a.utc_offset.value_or(0) <=> b.utc_offset.value_or(0));
}

// Same rank, neither a container.
std::weak_ordering scalar_cmp(const Value& a, const Value& b) noexcept {
  switch (a.kind()) {
    case ValueKind::Null:
      return std::weak_ordering::equivalent;
    case ValueKind::Bool:
      return weak(a.as_bool() <=> b.as_bool());
    case ValueKind::Number: {
      const Number& x = a.as_number();
      const Number& y = b.as_number();
      // Testing x alone is enough: equal ranks mean that y is on the same integer or float side.
      if (x.is_float()) {
        return weak(float_order_key(x.float_value()) <=> float_order_key(y.float_value()));
      }
      return Number::integer_cmp(x, y);
    }
    case ValueKind::Str:
      return weak(a.as_str().bytes() <=> b.as_str().bytes());
    case ValueKind::DateTime:
      return datetime_cmp(a.as_datetime(), b.as_datetime());
    case ValueKind::Date: {
      const Date x = a.as_date();
      const Date y = b.as_date();
      if (x.year != y.year) return weak(x.year <=> y.year);
      if (x.month != y.month) return weak(x.month <=> y.month);
      return weak(x.day <=> y.day);
    }
    case ValueKind::Time:
      return time_cmp(a.as_time(), b.as_time());
    case ValueKind::TimeDelta: {
      const TimeDelta x = a.as_timedelta();
      const TimeDelta y = b.as_timedelta();
      if (x.total_seconds != y.total_seconds) return weak(x.total_seconds <=> y.total_seconds);
      return weak(x.microseconds <=> y.microseconds);
    }
    default:
      // Callers compare containers level by level and hand only scalars here.
      TELVA_DCHECK(false, "scalar_cmp of a container");
      return std::weak_ordering::equivalent;
  }
}

// ---- Equality of scalars -----------------------------------------------------------------------

bool number_eq(const Number& x, const Number& y) noexcept {
  // Comparing kinds first is sound because the factories give each integer one representation. A
  // BigInt holding 5 has already become PosInt, so differing kinds imply differing integers or an
  // integer against a float, and 1 is not equal to 1.0.
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case NumberKind::PosInt:
      return x.pos_int_value() == y.pos_int_value();
    case NumberKind::NegInt:
      return x.neg_int_value() == y.neg_int_value();
    case NumberKind::Float:
      // Plain IEEE equality: -0.0 equals +0.0, and a NaN equals nothing, itself included.
      // canonical_cmp differs here, as it finds two NaNs with the same bits equivalent.
      return x.float_value() == y.float_value();
    case NumberKind::Big:
      return x.big_value() == y.big_value();
  }
  return false;
}

// Same kind, same class, neither a container.
bool scalar_eq(const Value& a, const Value& b) noexcept {
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a.as_bool() == b.as_bool();
    case ValueKind::Number:
      return number_eq(a.as_number(), b.as_number());
    case ValueKind::Str:
      return a.as_str().bytes() == b.as_str().bytes();
    case ValueKind::DateTime:
      // Offsets are not looked at, so two datetimes with one instant are equal even where
      // datetime_cmp puts one before the other. Do not replace this with a test of canonical_cmp
      // against zero.
      return a.as_datetime().instant() == b.as_datetime().instant();
    case ValueKind::Date:
      return a.as_date() == b.as_date();
    case ValueKind::Time:
      return datetime::times_equal(a.as_time(), b.as_time());
    case ValueKind::TimeDelta:
      return a.as_timedelta() == b.as_timedelta();
    default:
      // Callers compare containers level by level and hand only scalars here.
      TELVA_DCHECK(false, "scalar_eq of a container");
      return false;
  }
}

ClassKind folded(ClassKind k) noexcept {
  // Lets a Failed and a Custom record with the same identity count as one class. The stricter
  // demands on a Failed object are left to failure_rule_holds, which shallow_eq calls after the
  // class test.
  return k == ClassKind::Failed ? ClassKind::Custom : k;
}

const SharedText* class_name(const Value& v) noexcept {
  if (v.is_object()) {
    const ObjectClass* c = v.as_object().object_class();
    return c == nullptr ? nullptr : &c->display_name;
  }
  return v.subclass_name();
}

// Two objects that may be compared entry by entry, judged by their class records: a Failed object
// only matches the very same object (same address), or the same token when it has none.
bool failure_rule_holds(const ObjectClass* a, const ObjectClass* b) noexcept {
  const bool failed = (a != nullptr && a->kind == ClassKind::Failed) ||
                      (b != nullptr && b->kind == ClassKind::Failed);
  if (!failed) return true;
  // A plain object has no class record, so it cannot match a Failed one.
  if (a == nullptr || b == nullptr) return false;
  // Kinds are not compared on this path: a Failed and a Custom object at the same address pass,
  // and two Failed objects at different addresses do not, even if their entries agree.
  if (a->address.has_value()) return b->address.has_value() && *a->address == *b->address;
  return a->kind >= ClassKind::Opaque && a->kind == b->kind && a->identity == b->identity;
}

// Unsigned byte order, then the shorter first. Dict keys are short, and a plain loop over them
// beats a call into the library's memcmp.
std::weak_ordering bytes_order(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // Both paths must give the same order. The loop's casts to unsigned matter for that: with signed
  // chars, byte C3 would sort before 'z' in short keys and after it in long ones, and binary
  // searches over sorted entries would miss keys.
  if (n > 16) return weak(a <=> b);
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return weak(a.size() <=> b.size());
}

bool keys_eq(const ObjectKey& a, const ObjectKey& b) noexcept {
  if (a.is_string() != b.is_string()) return false;
  if (a.is_string()) {
    if (a.kind() == KeyKind::Interned && b.kind() == KeyKind::Interned &&
        a.interned_text().same_block(b.interned_text())) {
      return true;
    }
    // Different blocks prove nothing, since two interners hold separate copies of the same text.
    // Only a shared block settles the question early, so the bytes decide the rest.
    return a.string_bytes() == b.string_bytes();
  }
  // Value keys use the canonical order rather than Value::eq, so that key equality agrees with how
  // entries were sorted and collapsed. A NaN key therefore matches a NaN key with the same bits.
  return canonical_cmp(a.as_value(), b.as_value()) == 0;
}

// Children that may themselves hold children; a container whose children are all scalars (and
// keys, which are shallow) can be freed directly without the release stack.
bool has_container_child(const Value& v) noexcept {
  if (v.is_object()) {
    for (const auto& e : v.as_object().entries()) {
      if (e.value.is_container()) return true;
    }
    return false;
  }
  for (const auto& item : v.items()) {
    if (item.is_container()) return true;
  }
  return false;
}

}  // namespace

// Gives value.cpp's free functions access to Value's packed payload.
class ValueAccess {
 public:
  static std::uint8_t flags(const Value& v) noexcept { return v.h_.flags; }
  static void* pointer(const Value& v) noexcept {
    // Meaningful only for containers and for dates and times with kBoxedFlag set. For the rest the
    // word holds packed fields, and following it would read from an arbitrary address.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.h_.word));
  }
  static Typed& typed(Value& v) noexcept { return *static_cast<Typed*>(pointer(v)); }
  static Object& object(Value& v) noexcept { return *static_cast<Object*>(pointer(v)); }
};

// ================================================================================================
// Number

Number Number::pos_int(std::uint64_t v) noexcept {
  Number n;
  n.kind_ = NumberKind::PosInt;
  n.u_ = v;
  return n;
}

Number Number::neg_int(std::int64_t v) noexcept {
  // Zero and positive integers belong to PosInt. A NegInt of 5 would be unequal to a PosInt of 5
  // in number_eq, which tests the kind first.
  TELVA_DCHECK(v < 0, "neg_int of a non-negative value");
  Number n;
  n.kind_ = NumberKind::NegInt;
  n.i_ = v;
  return n;
}

Number Number::from_f64(double v) noexcept {
  Number n;
  n.kind_ = NumberKind::Float;
  n.f_ = v;
  return n;
}

Number Number::from_i64(std::int64_t v) noexcept {
  return v >= 0 ? pos_int(static_cast<std::uint64_t>(v)) : neg_int(v);
}

Number Number::from_i128(__int128 v) {
  // Picks the narrowest form: up to 2^64 - 1 is PosInt, down to -2^63 is NegInt, and anything
  // further out, such as 2^64 or -2^63 - 1, becomes Big.
  if (v >= 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return pos_int(static_cast<std::uint64_t>(v));
  }
  if (v < 0 && v >= static_cast<__int128>(std::numeric_limits<std::int64_t>::min())) {
    return neg_int(static_cast<std::int64_t>(v));
  }
  return from_bigint(BigInt::from_i128(v));
}

Number Number::from_bigint(BigInt v) {
  const auto digits = v.digits();
  switch (v.sign()) {
    case bigint::Sign::Zero:
      return pos_int(0);
    case bigint::Sign::Positive:
      if (digits.size() == 1) return pos_int(digits[0]);
      break;
    case bigint::Sign::Negative:
      if (digits.size() == 1 && digits[0] <= (std::uint64_t{1} << 63)) {
        // Negation is done on the unsigned digit to avoid signed overflow. Digit 5 wraps to 2^64 -
        // 5, which converts to -5, and digit 2^63 maps onto itself and converts to the smallest
        // 64-bit integer.
        return neg_int(static_cast<std::int64_t>(0 - digits[0]));
      }
      break;
  }
  Number n;
  n.kind_ = NumberKind::Big;
  // The number owns this allocation. It is freed by destroy_big(), and a copy makes its own.
  n.big_ = new BigInt(std::move(v));
  return n;
}

Number::Number(const Number& other) : kind_(other.kind_), u_(other.u_) {
  // The initializer has copied the raw payload, which for Big is the other number's pointer. It is
  // replaced at once by a deep copy, or both numbers would delete the same BigInt.
  if (kind_ == NumberKind::Big) big_ = new BigInt(*other.big_);
}

Number::Number(Number&& other) noexcept : kind_(other.kind_), u_(other.u_) {
  // The payload, possibly a BigInt pointer, has changed hands. Resetting the source to integer 0
  // keeps its destructor from freeing it.
  other.kind_ = NumberKind::PosInt;
  other.u_ = 0;
}

Number& Number::operator=(const Number& other) {
  // The copy is finished before the move assignment touches this number, so a failed allocation
  // leaves the old number in place.
  if (this != &other) *this = Number(other);
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  if (this != &other) {
    if (kind_ == NumberKind::Big) destroy_big();
    kind_ = other.kind_;
    u_ = other.u_;
    other.kind_ = NumberKind::PosInt;
    other.u_ = 0;
  }
  return *this;
}

void Number::destroy_big() noexcept {
  delete big_;
  kind_ = NumberKind::PosInt;
  u_ = 0;
}

std::uint64_t Number::pos_int_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::PosInt, "pos_int_value of another number kind");
  return u_;
}

std::int64_t Number::neg_int_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::NegInt, "neg_int_value of another number kind");
  return i_;
}

double Number::float_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::Float, "float_value of another number kind");
  return f_;
}

const BigInt& Number::big_value() const noexcept {
  TELVA_DCHECK(kind_ == NumberKind::Big, "big_value of another number kind");
  return *big_;
}

std::optional<__int128> Number::as_i128() const noexcept {
  switch (kind_) {
    case NumberKind::PosInt:
      return static_cast<__int128>(u_);
    case NumberKind::NegInt:
      return static_cast<__int128>(i_);
    case NumberKind::Float:
      return std::nullopt;
    case NumberKind::Big:
      return big_->to_i128();
  }
  return std::nullopt;
}

double Number::as_f64() const noexcept {
  switch (kind_) {
    case NumberKind::PosInt:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992 in the
      // default rounding mode. That is why integer_cmp does not go through doubles for integers.
      return static_cast<double>(u_);
    case NumberKind::NegInt:
      return static_cast<double>(i_);
    case NumberKind::Float:
      return f_;
    case NumberKind::Big:
      return big_->to_f64();
  }
  return 0.0;
}

BigInt Number::to_bigint() const {
  switch (kind_) {
    case NumberKind::PosInt:
      return BigInt::from_u64(u_);
    case NumberKind::NegInt:
      return BigInt::from_i64(i_);
    case NumberKind::Big:
      return *big_;
    case NumberKind::Float:
      break;
  }
  TELVA_UNREACHABLE("Number::to_bigint of a float");
}

std::weak_ordering Number::integer_cmp(const Number& a, const Number& b) noexcept {
  if (a.is_float() || b.is_float()) [[unlikely]] {
    // Callers compare floats themselves; this keeps the answer defined should one slip through.
    TELVA_DCHECK(false, "Number::integer_cmp of a float");
    return weak(float_order_key(a.as_f64()) <=> float_order_key(b.as_f64()));
  }
  // The two machine-word variants compare without any widening.
  if (a.kind_ == NumberKind::PosInt && b.kind_ == NumberKind::PosInt) return weak(a.u_ <=> b.u_);
  if (a.kind_ == NumberKind::NegInt && b.kind_ == NumberKind::NegInt) return weak(a.i_ <=> b.i_);
  // Mixed kinds are widened to 128 bits, where an unsigned 64-bit number and a negative one both
  // fit without a change of sign. An empty result here can only come from a Big outside that
  // range, since floats were handled above.
  const auto ai = a.as_i128();
  const auto bi = b.as_i128();
  if (ai && bi) return weak(*ai <=> *bi);
  // A value outside the 128-bit range lies beyond every value inside it, on the side of its sign;
  // this keeps the comparison free of allocation.
  if (!ai && bi)
    return a.big_->is_negative() ? std::weak_ordering::less : std::weak_ordering::greater;
  if (ai && !bi)
    return b.big_->is_negative() ? std::weak_ordering::greater : std::weak_ordering::less;
  // Reached only when both sides lie outside the 128-bit range, so both are Big and the pointers
  // may be followed.
  return weak(*a.big_ <=> *b.big_);
}

// ================================================================================================
// UTF-8, WTF-8, Str

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip the full decoder. An empty input never enters the loop and counts as valid.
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
  // Just a starting size: one bad byte can grow to the three bytes of the replacement character.
  // 'a', FF, 'b' turns from 3 bytes into 5.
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
      // maximal_subpart returns at least 1, so the loop advances. A surrogate such as ED A0 80 is
      // taken byte by byte and yields three replacement characters.
      i += maximal_subpart(bytes.substr(i));
    }
  }
  return out;
}

std::optional<Wtf8Char> Wtf8Chars::next() {
  if (rest_.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(rest_[0]);
  // The width comes from the lead byte alone, and any lead not matched below is taken as four
  // bytes wide. The text must therefore be well-formed WTF-8.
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
  // A character that fails strict decoding is taken as a three-byte surrogate. ED A0 80 gives
  // 0xD000 + 0x800 + 0 = 0xD800.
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
  // The length is split into its upper 16 and lower 32 bits. A string of 5 GiB, 5368709120 bytes,
  // is stored as 1 and 1073741824.
  size_hi_ = static_cast<std::uint16_t>(n >> 32);
  size_lo_ = static_cast<std::uint32_t>(n);
  // An empty string allocates nothing and keeps a null pointer, which delete[] accepts. Bytes are
  // stored without a terminator, so readers must use the length.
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
  // Each text has one proper kind, decided by its bytes: Wtf8 is for text that is not valid UTF-8.
  // This lets is_utf8() answer from the stored kind without scanning again.
  TELVA_DCHECK(!value::is_utf8(bytes), "Str::wtf8 of valid UTF-8");
  return Str(StrKind::Wtf8, bytes);
}

Str Str::from_bytes(std::string_view bytes) {
  // Whatever is not UTF-8 is labelled Wtf8 without a further test. Callers must pass well-formed
  // WTF-8, because Wtf8Chars::next() stops the program on a truncated character.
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
    // The old buffer is released before the other one is taken over. The self-assignment test
    // above is needed, or the string would free its own bytes and then keep the pointer.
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

// ================================================================================================
// Value: construction, moves, release

void Value::destroy_shallow() noexcept {
  // Releases what this node owns and turns it into Null. Children still inside a container are
  // destroyed by its own destructor, which nests native calls, so destroy() empties deep trees
  // first.
  switch (h_.kind) {
    case ValueKind::Null:
    case ValueKind::Bool:
      break;
    case ValueKind::Number:
      num_.~Number();
      break;
    case ValueKind::Str:
      str_.~Str();
      break;
    case ValueKind::DateTime:
      if (h_.flags & Value::kBoxedFlag)
        delete static_cast<Boxed<DateTime>*>(ValueAccess::pointer(*this));
      break;
    case ValueKind::Date:
      if (h_.flags & Value::kBoxedFlag)
        delete static_cast<Boxed<Date>*>(ValueAccess::pointer(*this));
      break;
    case ValueKind::Time:
      if (h_.flags & Value::kBoxedFlag)
        delete static_cast<Boxed<Time>*>(ValueAccess::pointer(*this));
      break;
    case ValueKind::TimeDelta:
      if (h_.flags & Value::kBoxedFlag)
        delete static_cast<Boxed<TimeDelta>*>(ValueAccess::pointer(*this));
      break;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      delete &ValueAccess::typed(*this);
      break;
    case ValueKind::Object: {
      Object* object = &ValueAccess::object(*this);
      // Value::object put the record and its entries in one raw block larger than sizeof(Object).
      // A delete expression would not match that allocation, so the destructor runs first,
      // destroying the packed entries, and the raw block is freed separately.
      object->~Object();
      ::operator delete(static_cast<void*>(object));
      break;
    }
  }
  // With the kind back at Null, another release of this value does nothing.
  h_ = Header{ValueKind::Null, 0, 0, 0, 0};
}

void Value::destroy() noexcept {
  if (!is_container() || !has_container_child(*this)) {
    destroy_shallow();
    return;
  }
  // Deep tree: move every child onto one explicit stack and release the emptied nodes one by one,
  // so the native stack stays flat whatever the depth.
  std::vector<Value> stack;
  take_children(*this, stack);
  // The node has handed over its children, so this frees an empty container.
  destroy_shallow();
  while (!stack.empty()) {
    // v is destroyed at the end of each round, and by then it has no container children left, so
    // its destructor takes the short path. For [[1], [2]] the outer list is emptied and freed,
    // then [2] and [1] are popped and freed one at a time, with no nesting of calls.
    Value v = std::move(stack.back());
    stack.pop_back();
    if (v.is_container() && has_container_child(v)) take_children(v, stack);
  }
}

void take_children(Value& value, std::vector<Value>& stack) {
  switch (value.kind()) {
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      auto& items = ValueAccess::typed(value).items;
      for (auto& item : items) stack.push_back(std::move(item));
      items.clear();
      break;
    }
    case ValueKind::Object: {
      Object& object = ValueAccess::object(value);
      // An object inside a Value keeps its entries in the packed area, while one still being built
      // keeps them in the vector. Both forms are handled.
      const bool packed = object.packed_ != nullptr;
      ObjectEntry* entries = packed ? object.packed_ : object.entries_.data();
      const std::size_t n = packed ? object.packed_size_ : object.entries_.size();
      for (std::size_t i = 0; i < n; ++i) {
        ObjectEntry& e = entries[i];
        // Value keys go onto the stack too, as they may be tuples with children of their own.
        if (e.key.kind_ == KeyKind::Value && e.key.value_ != nullptr) {
          stack.push_back(std::move(*e.key.value_));
        }
        stack.push_back(std::move(e.value));
      }
      if (packed) {
        // The moved-from entries are destroyed here, and the size is set to 0 so that ~Object()
        // does not destroy them again. Their memory belongs to the object's block and goes with
        // it.
        std::destroy_n(entries, n);
        object.packed_size_ = 0;
      } else {
        object.entries_.clear();
      }
      break;
    }
    default:
      break;
  }
}

Value Value::number(Number n) noexcept {
  Value v;
  // Nothing here writes h_.kind, so the tag that destroy_shallow and clone switch on has to come
  // from the bytes of the Number itself. The default value being overwritten is Null and owns
  // nothing. Value::str works the same way.
  new (&v.num_) Number(std::move(n));
  return v;
}

Value Value::str(Str s) noexcept {
  Value v;
  new (&v.str_) Str(std::move(s));
  return v;
}

namespace {

template <class R>
void* make_box(const R& record, SharedText name) {
  // The pointer loses its type when stored in the word. It must be cast back to Boxed of the same
  // record type, which the value's kind selects.
  return new Boxed<R>{record, std::move(name)};
}

std::uint64_t word_of(void* p) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

Value Value::datetime(const DateTime& dt, std::optional<SharedText> subclass_name) {
  Value v;
  v.h_.kind = ValueKind::DateTime;
  if (subclass_name.has_value()) {
    v.h_.flags = Value::kBoxedFlag;
    v.h_.word = word_of(make_box(dt, std::move(*subclass_name)));
    return v;
  }
  // The date fills bits 0 to 22 and the clock starts at bit 23. as_datetime undoes this with the
  // same shift and a 23-bit mask.
  v.h_.word =
      pack_date(dt.date) | (pack_clock(dt.hour, dt.minute, dt.second, dt.microsecond) << 23);
  if (dt.utc_offset.has_value()) {
    v.h_.flags = Value::kOffsetFlag;
    // A negative offset survives the unsigned field: -18000 is stored as 4294949296 and casts back
    // to -18000. kOffsetFlag is needed as well, because an offset of 0 differs from having none.
    v.h_.aux = static_cast<std::uint32_t>(*dt.utc_offset);
  }
  return v;
}

Value Value::date(const Date& d, std::optional<SharedText> subclass_name) {
  Value v;
  v.h_.kind = ValueKind::Date;
  if (subclass_name.has_value()) {
    v.h_.flags = Value::kBoxedFlag;
    v.h_.word = word_of(make_box(d, std::move(*subclass_name)));
    return v;
  }
  v.h_.word = pack_date(d);
  return v;
}

Value Value::time(const Time& t, std::optional<SharedText> subclass_name) {
  Value v;
  v.h_.kind = ValueKind::Time;
  if (subclass_name.has_value()) {
    v.h_.flags = Value::kBoxedFlag;
    v.h_.word = word_of(make_box(t, std::move(*subclass_name)));
    return v;
  }
  // Unlike in a datetime, the clock starts at bit 0 here, since there is no date below it.
  v.h_.word = pack_clock(t.hour, t.minute, t.second, t.microsecond);
  if (t.utc_offset.has_value()) {
    v.h_.flags = Value::kOffsetFlag;
    v.h_.aux = static_cast<std::uint32_t>(*t.utc_offset);
  }
  return v;
}

Value Value::timedelta(const TimeDelta& td, std::optional<SharedText> subclass_name) {
  Value v;
  v.h_.kind = ValueKind::TimeDelta;
  if (subclass_name.has_value()) {
    v.h_.flags = Value::kBoxedFlag;
    v.h_.word = word_of(make_box(td, std::move(*subclass_name)));
    return v;
  }
  // The signed seconds use the whole word, which leaves the microseconds to the separate aux
  // field.
  v.h_.word = static_cast<std::uint64_t>(td.total_seconds);
  v.h_.aux = td.microseconds;
  return v;
}

Value Value::typed(ValueKind kind, Typed typed) {
  // The range tests rely on the four item kinds being adjacent in the enumeration, with Set and
  // FrozenSet after List and Tuple.
  TELVA_CHECK(kind >= ValueKind::List && kind <= ValueKind::FrozenSet,
              "Value::typed of a kind that holds no items");
  // Set items must come from SetItems::make: sorted and canonically unique.
  TELVA_DCHECK(kind < ValueKind::Set || std::adjacent_find(
                                            typed.items.begin(), typed.items.end(),
                                            [](const Value& x, const Value& y) {
                                              // Greater or equal catches both a wrong order and a
                                              // duplicate between neighbours. Value::eq compares
                                              // set items by position and needs this order.
                                              return canonical_cmp(x, y) >= 0;
                                            }) == typed.items.end(),
               "set items that are not sorted and unique");
  Value v;
  v.h_.kind = kind;
  v.h_.word = word_of(new Typed(std::move(typed)));
  return v;
}

Value Value::list(std::vector<Value> items, std::optional<SharedText> subclass_name) {
  return typed(ValueKind::List, Typed{std::move(items), std::move(subclass_name)});
}

Value Value::tuple(std::vector<Value> items, std::optional<SharedText> subclass_name) {
  return typed(ValueKind::Tuple, Typed{std::move(items), std::move(subclass_name)});
}

Value Value::set(std::vector<Value> items, std::optional<SharedText> subclass_name) {
  // The name is added afterwards because SetItems::make returns items without one.
  Typed t = SetItems::make(std::move(items));
  t.subclass_name = std::move(subclass_name);
  return typed(ValueKind::Set, std::move(t));
}

Value Value::frozenset(std::vector<Value> items, std::optional<SharedText> subclass_name) {
  Typed t = SetItems::make(std::move(items));
  t.subclass_name = std::move(subclass_name);
  return typed(ValueKind::FrozenSet, std::move(t));
}

Value Value::object(Object object) {
  Value v;
  v.h_.kind = ValueKind::Object;
  // One allocation for the record and its entries; see Object::packed_.
  static_assert(sizeof(Object) % alignof(ObjectEntry) == 0);
  // The object must still hold its entries in the vector form, as one from Object::from_pairs or
  // Object::clone does. The block gets room for the record followed by n entries, and the
  // assertion above keeps the first entry aligned.
  const std::size_t n = object.entries_.size();
  void* raw = ::operator new(sizeof(Object) + n * sizeof(ObjectEntry));
  Object* boxed = new (raw) Object();
  if (n != 0) {
    auto* slots = reinterpret_cast<ObjectEntry*>(static_cast<char*>(raw) + sizeof(Object));
    for (std::size_t i = 0; i < n; ++i) new (&slots[i]) ObjectEntry(std::move(object.entries_[i]));
    // Set after all entries have been constructed, since ~Object() destroys packed_size_ entries
    // once packed_ is not null.
    boxed->packed_ = slots;
    boxed->packed_size_ = n;
  }
  boxed->class_ = std::move(object.class_);
  v.h_.word = word_of(boxed);
  return v;
}

Value Value::clone() const {
  switch (h_.kind) {
    case ValueKind::Null:
    case ValueKind::Bool: {
      Value v;
      // For unboxed kinds the header is the complete value, so copying it is a full copy.
      v.h_ = h_;
      return v;
    }
    case ValueKind::Number:
      return number(num_);
    case ValueKind::Str:
      return str(str_);
    case ValueKind::DateTime:
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::TimeDelta: {
      // A boxed header holds a pointer, and copying it would make two values delete one box. The
      // record and name go through the factory again, which makes a new box.
      if (h_.flags & Value::kBoxedFlag) {
        const SharedText* name = subclass_name();
        switch (h_.kind) {
          case ValueKind::DateTime:
            return datetime(as_datetime(), *name);
          case ValueKind::Date:
            return date(as_date(), *name);
          case ValueKind::Time:
            return time(as_time(), *name);
          default:
            return timedelta(as_timedelta(), *name);
        }
      }
      Value v;
      v.h_ = h_;
      return v;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      // Order is kept when items are cloned, so a set needs no new sorting and still passes the
      // check in typed().
      return typed(h_.kind, as_typed().clone());
    case ValueKind::Object:
      return object(as_object().clone());
  }
  TELVA_UNREACHABLE("a value kind outside the enumeration");
}

// ================================================================================================
// Value: accessors

DateTime Value::as_datetime() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::DateTime, "as_datetime of another kind");
  // The flag has to be tested before unpacking, because the word of a boxed value is an address.
  if (h_.flags & Value::kBoxedFlag)
    return static_cast<const Boxed<DateTime>*>(ValueAccess::pointer(*this))->record;
  DateTime dt;
  dt.date = unpack_date(h_.word & 0x7FFFFF);
  const Clock c = unpack_clock(h_.word >> 23);
  dt.hour = c.h;
  dt.minute = c.m;
  dt.second = c.s;
  dt.microsecond = c.us;
  if (h_.flags & Value::kOffsetFlag) dt.utc_offset = static_cast<std::int32_t>(h_.aux);
  return dt;
}

Date Value::as_date() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::Date, "as_date of another kind");
  if (h_.flags & Value::kBoxedFlag)
    return static_cast<const Boxed<Date>*>(ValueAccess::pointer(*this))->record;
  return unpack_date(h_.word);
}

Time Value::as_time() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::Time, "as_time of another kind");
  if (h_.flags & Value::kBoxedFlag)
    return static_cast<const Boxed<Time>*>(ValueAccess::pointer(*this))->record;
  const Clock c = unpack_clock(h_.word);
  Time t;
  t.hour = c.h;
  t.minute = c.m;
  t.second = c.s;
  t.microsecond = c.us;
  if (h_.flags & Value::kOffsetFlag) t.utc_offset = static_cast<std::int32_t>(h_.aux);
  return t;
}

TimeDelta Value::as_timedelta() const noexcept {
  TELVA_DCHECK(h_.kind == ValueKind::TimeDelta, "as_timedelta of another kind");
  if (h_.flags & Value::kBoxedFlag) {
    return static_cast<const Boxed<TimeDelta>*>(ValueAccess::pointer(*this))->record;
  }
  return TimeDelta{static_cast<std::int64_t>(h_.word), h_.aux};
}

const Typed& Value::as_typed() const noexcept {
  TELVA_DCHECK(is_typed(), "items of a value that holds none");
  return *static_cast<const Typed*>(ValueAccess::pointer(*this));
}

std::span<const Value> Value::items() const noexcept {
  return as_typed().items;
}

const Object& Value::as_object() const noexcept {
  TELVA_DCHECK(is_object(), "as_object of another kind");
  return *static_cast<const Object*>(ValueAccess::pointer(*this));
}

// The returned pointer leads into this value's own heap storage and is valid only while that
// storage lives. Objects give null here, since their name is in the class record, and class_name()
// covers both cases.
const SharedText* Value::subclass_name() const noexcept {
  switch (h_.kind) {
    case ValueKind::DateTime:
      if (h_.flags & Value::kBoxedFlag)
        return &static_cast<const Boxed<DateTime>*>(ValueAccess::pointer(*this))->name;
      return nullptr;
    case ValueKind::Date:
      if (h_.flags & Value::kBoxedFlag)
        return &static_cast<const Boxed<Date>*>(ValueAccess::pointer(*this))->name;
      return nullptr;
    case ValueKind::Time:
      if (h_.flags & Value::kBoxedFlag)
        return &static_cast<const Boxed<Time>*>(ValueAccess::pointer(*this))->name;
      return nullptr;
    case ValueKind::TimeDelta:
      if (h_.flags & Value::kBoxedFlag) {
        return &static_cast<const Boxed<TimeDelta>*>(ValueAccess::pointer(*this))->name;
      }
      return nullptr;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const auto& name = as_typed().subclass_name;
      return name.has_value() ? &*name : nullptr;
    }
    default:
      return nullptr;
  }
}

// ================================================================================================
// Keys

ObjectKey ObjectKey::interned(SharedText text) {
  ObjectKey k;
  k.text_ = std::move(text);
  return k;
}

ObjectKey ObjectKey::wtf8(std::string_view bytes) {
  ObjectKey k;
  // A new key starts out with a live text_. It must be destroyed by hand before another kind of
  // payload takes its place.
  k.text_.~SharedText();
  k.kind_ = KeyKind::Wtf8;
  k.wtf8_ = new std::string(bytes);
  return k;
}

ObjectKey ObjectKey::value(Value v) {
  ObjectKey k;
  k.text_.~SharedText();
  k.kind_ = KeyKind::Value;
  k.value_ = new Value(std::move(v));
  return k;
}

ObjectKey ObjectKey::from_key(Key key) {
  return std::move(key).into_object_key();
}

ObjectKey ObjectKey::clone() const {
  switch (kind_) {
    case KeyKind::Interned:
      return interned(text_);
    case KeyKind::Wtf8:
      return wtf8(*wtf8_);
    case KeyKind::Value:
      break;
  }
  return value(value_->clone());
}

const SharedText& ObjectKey::interned_text() const noexcept {
  TELVA_DCHECK(kind_ == KeyKind::Interned, "interned_text of another key kind");
  return text_;
}

const Value& ObjectKey::as_value() const noexcept {
  TELVA_DCHECK(kind_ == KeyKind::Value, "as_value of a string key");
  return *value_;
}

std::weak_ordering ObjectKey::cmp(const ObjectKey& a, const ObjectKey& b) noexcept {
  // Keys of one conversion share their interned texts, so the same block settles most equal pairs
  // without reading the bytes.
  if (a.kind_ == KeyKind::Interned && b.kind_ == KeyKind::Interned && a.text_.same_block(b.text_)) {
    return std::weak_ordering::equivalent;
  }
  const bool as = a.is_string();
  const bool bs = b.is_string();
  if (as && bs) return bytes_order(a.string_bytes(), b.string_bytes());
  // All string keys precede all value keys. Object::get for string keys depends on this split.
  if (as != bs) return as ? std::weak_ordering::less : std::weak_ordering::greater;
  return canonical_cmp(*a.value_, *b.value_);
}

Key Key::interned(SharedText text) {
  return Key(ObjectKey::interned(std::move(text)));
}

Key Key::wtf8(std::string_view bytes) {
  return Key(ObjectKey::wtf8(bytes));
}

// ================================================================================================
// Containers

Typed Typed::clone() const {
  Typed t;
  t.items.reserve(items.size());
  for (const auto& item : items) t.items.push_back(item.clone());
  t.subclass_name = subclass_name;
  return t;
}

Typed SetItems::make(std::vector<Value> items) {
  // Two equivalent items keep their input order, so std::unique below retains the first. The items
  // 2, 1.0, 1, 2 become 1, 2, 1.0, because integers rank before floats and 1 and 1.0 are not
  // duplicates.
  std::stable_sort(items.begin(), items.end(),
                   [](const Value& a, const Value& b) { return canonical_cmp(a, b) < 0; });
  auto last = std::unique(items.begin(), items.end(),
                          [](const Value& a, const Value& b) { return canonical_cmp(a, b) == 0; });
  items.erase(last, items.end());
  return Typed{std::move(items), std::nullopt};
}

Object::Object(Object&& other) noexcept
    : entries_(std::move(other.entries_)), class_(std::move(other.class_)) {
  // Packed records live only inside values, which never hand them out for moving.
  TELVA_DCHECK(other.packed_ == nullptr, "a packed object record moved");
}

Object& Object::operator=(Object&& other) noexcept {
  TELVA_DCHECK(packed_ == nullptr && other.packed_ == nullptr, "a packed object record moved");
  entries_ = std::move(other.entries_);
  class_ = std::move(other.class_);
  return *this;
}

Object::~Object() {
  // Ends the lifetime of the packed entries but frees no memory. The block is released by
  // Value::destroy_shallow.
  if (packed_ != nullptr) std::destroy_n(packed_, packed_size_);
}

Object Object::clone() const {
  Object o;
  const auto source = entries();
  // The copy uses the vector form even if the source is packed, which is what Value::object
  // expects to receive.
  o.entries_.reserve(source.size());
  for (const auto& e : source) o.entries_.push_back(ObjectEntry{e.key.clone(), e.value.clone()});
  if (class_) o.class_ = std::make_unique<ObjectClass>(*class_);
  return o;
}

Object Object::from_pairs(std::vector<ObjectEntry> pairs) {
  const auto less = [](const ObjectEntry& a, const ObjectEntry& b) {
    return ObjectKey::cmp(a.key, b.key) < 0;
  };
  // Most objects arrive already in key order (JSON written by sorted writers, reports, small
  // dicts), and strictly ascending input has nothing to sort or collapse.
  const auto first_unordered =
      std::adjacent_find(pairs.begin(), pairs.end(),
                         [&](const ObjectEntry& a, const ObjectEntry& b) { return !less(a, b); });
  // The search above stops at the first neighbours that are out of order or equal, so duplicates
  // alone also lead in here. There are then at least two pairs, which the insertion loop and the
  // final erase rely on.
  if (first_unordered != pairs.end()) {
    // Small objects dominate; a stable insertion sort avoids the scratch buffer that
    // std::stable_sort allocates for every call.
    constexpr std::size_t kInsertionSortLimit = 24;
    if (pairs.size() <= kInsertionSortLimit) {
      for (auto it = std::next(pairs.begin()); it != pairs.end(); ++it) {
        // upper_bound places a pair after those with an equal key, which keeps input order among
        // duplicates. The last value can win only because of that. Keys b, a, b with values 1, 2,
        // 3 become a=2, b=1, b=3, and collapse to a=2, b=3.
        auto slot = std::upper_bound(pairs.begin(), it, *it, less);
        std::rotate(slot, it, std::next(it));
      }
    } else {
      std::stable_sort(pairs.begin(), pairs.end(), less);
    }
    // Collapse runs of equal keys in place: the first key object stays, the last value wins.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      if (ObjectKey::cmp(pairs[kept].key, pairs[i].key) == 0) {
        pairs[kept].value = std::move(pairs[i].value);
      } else if (++kept != i) {
        // Moves a kept pair down over the gap left by duplicates. The index test avoids moving an
        // element onto itself while there is no gap yet.
        pairs[kept] = std::move(pairs[i]);
      }
    }
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept + 1), pairs.end());
  }
  Object o;
  o.entries_ = std::move(pairs);
  return o;
}

Object Object::into_class(ClassKind kind, SharedText display_name, SharedText identity,
                          std::size_t item_length, std::size_t rough_length_base,
                          std::size_t type_change_base,
                          std::vector<SharedText> class_attribute_names,
                          std::optional<std::uint64_t> address) && {
  // The names are stored in ascending order whatever order the caller used, and repeated names
  // stay.
  std::sort(class_attribute_names.begin(), class_attribute_names.end());
  auto record = std::make_unique<ObjectClass>();
  record->address = address;
  record->display_name = std::move(display_name);
  record->identity = std::move(identity);
  record->class_attribute_names = std::move(class_attribute_names);
  record->item_length = item_length;
  record->rough_length_base = rough_length_base;
  record->type_change_base = type_change_base;
  record->kind = kind;
  class_ = std::move(record);
  return std::move(*this);
}

const Value* Object::get(const ObjectKey& key) const noexcept {
  const auto all = entries();
  // A binary search, correct only because from_pairs sorted the entries with the same
  // ObjectKey::cmp.
  auto it = std::lower_bound(
      all.begin(), all.end(), key,
      [](const ObjectEntry& e, const ObjectKey& k) { return ObjectKey::cmp(e.key, k) < 0; });
  if (it == all.end() || ObjectKey::cmp(it->key, key) != 0) return nullptr;
  return &it->value;
}

const Value* Object::get(std::string_view string_key) const noexcept {
  // String keys come first and are ordered by bytes; a value key ends the string range.
  const auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), string_key,
                             [](const ObjectEntry& e, std::string_view k) {
                               // A value key answers false, like a string key at or past the
                               // target, so the range stays properly split for the search. The
                               // string comparison must agree with bytes_order, which sorted the
                               // entries.
                               return e.key.is_string() && e.key.string_bytes() < k;
                             });
  // The kind is tested before the bytes, because the search can stop at the first value key when
  // no string key qualifies.
  if (it == all.end() || !it->key.is_string() || it->key.string_bytes() != string_key) {
    return nullptr;
  }
  return &it->value;
}

std::optional<Value> Object::failure_token(const ObjectClass* object_class) {
  if (object_class == nullptr || object_class->kind != ClassKind::Failed ||
      !object_class->address.has_value()) {
    return std::nullopt;
  }
  Builder builder;
  // The address in lowercase hex serves as identity, so 255 gives "ff". Two such tokens are of the
  // same class exactly when their addresses agree, whatever their display names.
  return builder.opaque(object_class->display_name, SharedText(hex_lower(*object_class->address)));
}

bool Object::same_class(const ObjectClass* a, const ObjectClass* b) noexcept {
  // Two plain objects, both without a record, are of the same class, and a plain one never matches
  // a classed one.
  if (a == nullptr || b == nullptr) return a == b;
  return folded(a->kind) == folded(b->kind) && a->identity == b->identity;
}

// ================================================================================================
// Interner and Builder

namespace {

std::uint64_t text_hash(std::string_view text) noexcept {
  // The table takes its slot from the high bits, so the hash is mixed to spread those too.
  // The low bit is kept set, so that 0 can mark a free slot.
  return (static_cast<std::uint64_t>(std::hash<std::string_view>()(text)) *
          std::uint64_t{0x9E3779B97F4A7C15}) |
         1;
}

}  // namespace

void Interner::grow() {
  // Capacity starts at 64 and doubles, so it stays a power of two. The mask used for slot numbers
  // works only with such sizes.
  const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::size_t mask = capacity - 1;
  for (Slot& s : old) {
    if (s.hash == 0) continue;
    // The stored hash is reused, so no text is read again. No equality test is needed either,
    // because the old slots hold distinct texts, and each takes the next free slot.
    std::size_t i = static_cast<std::size_t>(s.hash >> 32) & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

SharedText Interner::intern(std::string_view text) {
  // At most half full, so that probe runs stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = text_hash(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
  for (;;) {
    Slot& s = slots_[i];
    if (s.hash == 0) {
      s.hash = h;
      s.text = SharedText(text);
      ++size_;
      return s.text;
    }
    // The hash is compared first to avoid reading most non-matching texts, but the bytes must
    // still agree, since two texts can share a hash.
    if (s.hash == h && s.text.view() == text) return s.text;
    i = (i + 1) & mask;
  }
}

Value Builder::object(std::vector<std::pair<std::string_view, Value>> pairs) {
  std::vector<ObjectEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    entries.push_back(ObjectEntry{ObjectKey::interned(interner_.intern(key)), std::move(value)});
  }
  // from_pairs sorts the keys and lets the last value win, so ("a", 1), ("a", 2) gives one entry
  // with 2.
  return Value::object(Object::from_pairs(std::move(entries)));
}

Value Builder::object(std::vector<std::pair<Str, Value>> pairs) {
  std::vector<ObjectEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    // Only UTF-8 keys may be interned, because Str::from_key labels interned text as Utf8.
    ObjectKey k = key.is_utf8() ? ObjectKey::interned(interner_.intern(key.bytes()))
                                : ObjectKey::wtf8(key.bytes());
    entries.push_back(ObjectEntry{std::move(k), std::move(value)});
  }
  return Value::object(Object::from_pairs(std::move(entries)));
}

Value Builder::opaque(SharedText display_name, SharedText identity) {
  return Value::object(Object().into_class(ClassKind::Opaque, std::move(display_name),
                                           std::move(identity), 0, 0, 1, {}, std::nullopt));
}

Value Builder::custom_object(std::vector<ObjectEntry> pairs, SharedText display_name,
                             SharedText identity, std::size_t item_length,
                             std::size_t rough_length_base, std::size_t type_change_base,
                             std::vector<SharedText> class_attribute_names, std::uint64_t address) {
  return Value::object(Object::from_pairs(std::move(pairs))
                           .into_class(ClassKind::Custom, std::move(display_name),
                                       std::move(identity), item_length, rough_length_base,
                                       type_change_base, std::move(class_attribute_names),
                                       address));
}

// ================================================================================================
// Canonical order, equality, class tests

namespace {

// One level of an ordering or equality walk: two containers of the same kind whose children are
// examined in index order. Scalar children are settled in place, so a frame is pushed per nesting
// level, not per item, and flat containers never touch the heap.
struct Level {
  // These pointers borrow from the compared containers, which must stay unchanged during the walk.
  // The entries flag says which type they point to, and a wrong flag would make the casts below
  // misread memory.
  const void* a;  // items (const Value*) or entries (const ObjectEntry*) of the left container
  const void* b;
  std::size_t next;  // next pair to examine
  std::size_t len_a;
  std::size_t len_b;
  bool entries;  // an Object pair

  // The shared prefix. canonical_cmp settles leftover items by length, and Value::eq has already
  // checked that the lengths match.
  std::size_t count() const noexcept { return std::min(len_a, len_b); }
  const ObjectEntry& entry_a(std::size_t i) const noexcept {
    return static_cast<const ObjectEntry*>(a)[i];
  }
  const ObjectEntry& entry_b(std::size_t i) const noexcept {
    return static_cast<const ObjectEntry*>(b)[i];
  }
  const Value& item_a(std::size_t i) const noexcept {
    return entries ? entry_a(i).value : static_cast<const Value*>(a)[i];
  }
  const Value& item_b(std::size_t i) const noexcept {
    return entries ? entry_b(i).value : static_cast<const Value*>(b)[i];
  }
};

Level open_level(const Value& x, const Value& y) noexcept {
  if (x.is_object()) {
    const auto xe = x.as_object().entries();
    const auto ye = y.as_object().entries();
    return Level{xe.data(), ye.data(), 0, xe.size(), ye.size(), true};
  }
  const auto xi = x.items();
  const auto yi = y.items();
  return Level{xi.data(), yi.data(), 0, xi.size(), yi.size(), false};
}

// Kinds that never carry a class name; most values are of these.
bool classless(const Value& v) noexcept {
  // Relies on Null, Bool, Number and Str being at the front of the enumeration.
  return v.kind() <= ValueKind::Str;
}

}  // namespace

std::weak_ordering canonical_cmp(const Value& a, const Value& b) noexcept {
  {
    const int ra = kind_rank(a);
    const int rb = kind_rank(b);
    // Classes take no part in this order: a list and a list with a class name are equivalent if
    // their items are. Value::eq tells them apart.
    if (ra != rb) return weak(ra <=> rb);
    if (!a.is_container()) return scalar_cmp(a, b);
  }
  SmallStack<Level, 16> stack;
  stack.push(open_level(a, b));
  while (!stack.empty()) {
    Level& level = stack.top();
    bool descended = false;
    const std::size_t count = level.count();
    while (level.next < count) {
      // The index advances before any descent, so that the walk resumes with the following pair
      // when this level is on top again.
      const std::size_t i = level.next++;
      if (level.entries) {
        // Each entry's key before its value.
        const auto c = ObjectKey::cmp(level.entry_a(i).key, level.entry_b(i).key);
        if (c != 0) return c;
      }
      const Value* x = &level.item_a(i);
      const Value* y = &level.item_b(i);
      const int rx = kind_rank(*x);
      const int ry = kind_rank(*y);
      if (rx != ry) return weak(rx <=> ry);
      if (!x->is_container()) {
        const auto c = scalar_cmp(*x, *y);
        if (c != 0) return c;
        continue;
      }
      // The pair's children come before this level's remaining pairs and its lengths. The push may
      // move `level`, so it is not touched again until it is the top once more.
      stack.push(open_level(*x, *y));
      descended = true;
      break;
    }
    if (descended) continue;
    // Length counts only after the shared prefix is equal: [1, 2] precedes [1, 2, 3], but [2]
    // follows [1, 5].
    if (level.len_a != level.len_b) return weak(level.len_a <=> level.len_b);
    stack.pop();
  }
  return std::weak_ordering::equivalent;
}

bool same_class(const Value& a, const Value& b) noexcept {
  // The kinds themselves are not compared here, so a number and a string count as the same class.
  // shallow_eq tests the kind separately.
  if (classless(a) && classless(b)) return true;
  if (a.is_object() && b.is_object()) {
    return Object::same_class(a.as_object().object_class(), b.as_object().object_class());
  }
  const SharedText* na = class_name(a);
  const SharedText* nb = class_name(b);
  if (na == nullptr || nb == nullptr) return na == nb;
  return *na == *nb;
}

namespace {

// Everything about a pair except its children: kind, class, scalar value; for containers the
// lengths, the failure rule and the keys. Children are compared by the caller's walk.
bool shallow_eq(const Value& x, const Value& y) noexcept {
  if (x.kind() != y.kind() || !same_class(x, y)) return false;
  if (!x.is_container()) return scalar_eq(x, y);
  // Equal sizes are required here because the walk in Value::eq goes through the shared prefix and
  // does not look at lengths again.
  if (!x.is_object()) return x.items().size() == y.items().size();
  const Object& xo = x.as_object();
  const Object& yo = y.as_object();
  if (!failure_rule_holds(xo.object_class(), yo.object_class())) return false;
  const auto xe = xo.entries();
  const auto ye = yo.entries();
  if (xe.size() != ye.size()) return false;
  for (std::size_t i = 0; i < xe.size(); ++i) {
    // Keys are compared by position, which works because both objects hold their entries in key
    // order.
    if (!keys_eq(xe[i].key, ye[i].key)) return false;
  }
  return true;
}

}  // namespace

bool Value::eq(const Value& other) const noexcept {
  if (!shallow_eq(*this, other)) return false;
  if (!is_container()) return true;
  SmallStack<Level, 16> stack;
  stack.push(open_level(*this, other));
  while (!stack.empty()) {
    Level& level = stack.top();
    bool descended = false;
    const std::size_t count = level.count();
    while (level.next < count) {
      const std::size_t i = level.next++;
      const Value& x = level.item_a(i);
      const Value& y = level.item_b(i);
      // For {"a": [1]} against {"a": [2]} the sizes and keys of the outer pair agree, the two
      // lists pass this test by length, and the pushed level then finds 1 unequal to 2.
      if (!shallow_eq(x, y)) return false;
      if (x.is_container()) {
        // The push may move the frame that level refers to, so the loop is left at once and the
        // top is fetched anew.
        stack.push(open_level(x, y));
        descended = true;
        break;
      }
    }
    if (!descended) stack.pop();
  }
  return true;
}

}  // namespace telva_core::value
