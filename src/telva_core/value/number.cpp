// Number: the normalising constructors, copies and conversions. The exact order of integers,
// Number::integer_cmp, lives with the canonical order (order.cpp).
#include <limits>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value {

Number Number::pos_int(std::uint64_t v) noexcept {
  Number n;
  n.kind_ = NumberKind::PosInt;
  n.u_ = v;
  return n;
}

// Zero and above belong to pos_int; number_eq compares kinds first, so one integer must not exist
// under two kinds.
Number Number::neg_int(std::int64_t v) noexcept {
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

// Picks the narrowest form: 0 to 2^64 - 1 is PosInt, -2^63 to -1 is NegInt, and only values beyond
// those need a BigInt.
Number Number::from_i128(__int128 v) {
  if (v >= 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return pos_int(static_cast<std::uint64_t>(v));
  }
  if (v < 0 && v >= static_cast<__int128>(std::numeric_limits<std::int64_t>::min())) {
    return neg_int(static_cast<std::int64_t>(v));
  }
  return from_bigint(BigInt::from_i128(v));
}

// Values that fit a machine word are reduced to PosInt or NegInt, so a Big is always outside both
// ranges.
Number Number::from_bigint(BigInt v) {
  const auto digits = v.digits();
  switch (v.sign()) {
    case bigint::Sign::Zero:
      return pos_int(0);
    case bigint::Sign::Positive:
      if (digits.size() == 1) return pos_int(digits[0]);
      break;
    case bigint::Sign::Negative:
      // The magnitude may reach 2^63, because the smallest int64 is -2^63.
      if (digits.size() == 1 && digits[0] <= (std::uint64_t{1} << 63)) {
        // Negated in unsigned arithmetic, which wraps: 5 becomes 2^64 - 5 and converts to -5.
        // Negating 2^63 as a signed value would overflow.
        return neg_int(static_cast<std::int64_t>(0 - digits[0]));
      }
      break;
  }
  Number n;
  n.kind_ = NumberKind::Big;
  n.big_ = new BigInt(std::move(v));
  return n;
}

Number::Number(const Number& other) : kind_(other.kind_), u_(other.u_) {
  // The pointer is replaced by a fresh copy, so each Number owns its own BigInt.
  if (kind_ == NumberKind::Big) big_ = new BigInt(*other.big_);
}

Number::Number(Number&& other) noexcept : kind_(other.kind_), u_(other.u_) {
  // The source becomes the integer 0 and gives up its BigInt, leaving one owner.
  other.kind_ = NumberKind::PosInt;
  other.u_ = 0;
}

Number& Number::operator=(const Number& other) {
  // The copy is made before the old value is released, so a failed allocation leaves this Number
  // unchanged.
  if (this != &other) *this = Number(other);
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  // Without this check, a self-move would delete the BigInt it is about to take over.
  if (this != &other) {
    if (kind_ == NumberKind::Big) destroy_big();
    kind_ = other.kind_;
    u_ = other.u_;
    other.kind_ = NumberKind::PosInt;
    other.u_ = 0;
  }
  return *this;
}

// Call only while the kind is Big; otherwise big_ is not a pointer to delete.
void Number::destroy_big() noexcept {
  delete big_;
  kind_ = NumberKind::PosInt;
  u_ = 0;
}

// Integers may lose precision: 2^53 + 1 becomes 2^53 under the default rounding.
double Number::as_f64() const noexcept {
  switch (kind_) {
    case NumberKind::PosInt:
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

// Callers must rule out floats first, as there is no conversion for them here.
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

}  // namespace telva_core::value
