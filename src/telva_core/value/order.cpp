// Canonical order and equality of values, class tests, and the sorted, unique items of sets. Both
// walks keep one frame per nesting level on an explicit stack and settle scalar children in place.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "telva_base/check.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_core/value/value.hpp"
#include "telva_core/value/value_internal.hpp"

namespace telva_core::value {

using datetime::Date;
using datetime::DateTime;
using datetime::Time;
using datetime::TimeDelta;
using internal::weak;

namespace {

// A LIFO stack whose first N frames live inline, so that short walks do not allocate.
template <class T, std::size_t N>
class SmallStack {
 public:
  void push(const T& v) {
    if (inline_size_ < N && spill_.empty()) {
      inline_[inline_size_++] = v;
    } else {
      spill_.push_back(v);
    }
  }
  bool empty() const noexcept { return inline_size_ == 0 && spill_.empty(); }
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

// ---- Canonical order of scalars -----------------------------------------------------------------

int kind_rank(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Bool:
      return 1;
    case ValueKind::Number:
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
  if (!std::isnan(x)) x = x + 0.0;
  auto bits = std::bit_cast<std::int64_t>(x);
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

std::weak_ordering datetime_cmp(const DateTime& a, const DateTime& b) noexcept {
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
  const auto clock = [](const Time& t) {
    return ((std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second) -
            t.utc_offset.value_or(0)) *
               1000000 +
           t.microsecond;
  };
  if (auto c = clock(a) <=> clock(b); c != 0) return weak(c);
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
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case NumberKind::PosInt:
      return x.pos_int_value() == y.pos_int_value();
    case NumberKind::NegInt:
      return x.neg_int_value() == y.neg_int_value();
    case NumberKind::Float:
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
  if (a == nullptr || b == nullptr) return false;
  if (a->address.has_value()) return b->address.has_value() && *a->address == *b->address;
  return a->kind >= ClassKind::Opaque && a->kind == b->kind && a->identity == b->identity;
}

bool keys_eq(const ObjectKey& a, const ObjectKey& b) noexcept {
  if (a.is_string() != b.is_string()) return false;
  if (a.is_string()) {
    if (a.kind() == KeyKind::Interned && b.kind() == KeyKind::Interned &&
        a.interned_text().same_block(b.interned_text())) {
      return true;
    }
    return a.string_bytes() == b.string_bytes();
  }
  return canonical_cmp(a.as_value(), b.as_value()) == 0;
}

}  // namespace

std::weak_ordering Number::integer_cmp(const Number& a, const Number& b) noexcept {
  if (a.is_float() || b.is_float()) [[unlikely]] {
    // Callers compare floats themselves; this keeps the answer defined should one slip through.
    TELVA_DCHECK(false, "Number::integer_cmp of a float");
    return weak(float_order_key(a.as_f64()) <=> float_order_key(b.as_f64()));
  }
  // The two machine-word variants compare without any widening.
  if (a.kind_ == NumberKind::PosInt && b.kind_ == NumberKind::PosInt) return weak(a.u_ <=> b.u_);
  if (a.kind_ == NumberKind::NegInt && b.kind_ == NumberKind::NegInt) return weak(a.i_ <=> b.i_);
  const auto ai = a.as_i128();
  const auto bi = b.as_i128();
  if (ai && bi) return weak(*ai <=> *bi);
  // A value outside the 128-bit range lies beyond every value inside it, on the side of its sign;
  // this keeps the comparison free of allocation.
  if (!ai && bi)
    return a.big_->is_negative() ? std::weak_ordering::less : std::weak_ordering::greater;
  if (ai && !bi)
    return b.big_->is_negative() ? std::weak_ordering::greater : std::weak_ordering::less;
  return weak(*a.big_ <=> *b.big_);
}

bool numbers_equal(const Number& x, const Number& y) noexcept {
  if (x.is_float() != y.is_float()) return false;
  if (x.is_float()) return x.float_value() == y.float_value();
  return Number::integer_cmp(x, y) == std::weak_ordering::equivalent;
}

namespace {

bool canonical_less(const Value& a, const Value& b) noexcept {
  return canonical_cmp(a, b) < 0;
}

Typed unique_set_items(std::vector<Value> items) {
  auto last = std::unique(items.begin(), items.end(),
                          [](const Value& a, const Value& b) { return canonical_cmp(a, b) == 0; });
  items.erase(last, items.end());
  return Typed{std::move(items), std::nullopt};
}

}  // namespace

Typed SetItems::make(std::vector<Value> items) {
  std::stable_sort(items.begin(), items.end(), canonical_less);
  return unique_set_items(std::move(items));
}

std::optional<Typed> SetItems::make(std::vector<Value>&& items,
                                    telva_base::CancellationCheck& check) {
  if (!telva_base::stoppable_stable_sort(items.begin(), items.end(), canonical_less,
                                         [&check] { return check.due(); })) {
    return std::nullopt;
  }
  return unique_set_items(std::move(items));
}

namespace {

// One level of an ordering or equality walk: two containers of the same kind whose children are
// examined in index order. Scalar children are settled in place, so a frame is pushed per nesting
// level, not per item, and flat containers never touch the heap.
struct Level {
  const void* a;  // items (const Value*) or entries (const ObjectEntry*) of the left container
  const void* b;
  std::size_t next;  // next pair to examine
  std::size_t len_a;
  std::size_t len_b;
  bool entries;  // an Object pair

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
  return v.kind() <= ValueKind::Str;
}

}  // namespace

std::weak_ordering canonical_cmp(const Value& a, const Value& b) noexcept {
  {
    const int ra = kind_rank(a);
    const int rb = kind_rank(b);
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
    if (level.len_a != level.len_b) return weak(level.len_a <=> level.len_b);
    stack.pop();
  }
  return std::weak_ordering::equivalent;
}

bool same_class(const Value& a, const Value& b) noexcept {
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
  if (!x.is_object()) return x.items().size() == y.items().size();
  const Object& xo = x.as_object();
  const Object& yo = y.as_object();
  if (!failure_rule_holds(xo.object_class(), yo.object_class())) return false;
  const auto xe = xo.entries();
  const auto ye = yo.entries();
  if (xe.size() != ye.size()) return false;
  for (std::size_t i = 0; i < xe.size(); ++i) {
    if (!keys_eq(xe[i].key, ye[i].key)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The equality walk; `stop()` is asked once per pair of children.
template <class Stop>
bool eq_walk(const Value& a, const Value& b, Stop stop) noexcept {
  if (!shallow_eq(a, b)) return false;
  if (!a.is_container()) return true;
  SmallStack<Level, 16> stack;
  stack.push(open_level(a, b));
  while (!stack.empty()) {
    Level& level = stack.top();
    bool descended = false;
    const std::size_t count = level.count();
    while (level.next < count) {
      if (stop()) return false;
      const std::size_t i = level.next++;
      const Value& x = level.item_a(i);
      const Value& y = level.item_b(i);
      if (!shallow_eq(x, y)) return false;
      if (x.is_container()) {
        stack.push(open_level(x, y));
        descended = true;
        break;
      }
    }
    if (!descended) stack.pop();
  }
  return true;
}

}  // namespace

bool Value::eq(const Value& other) const noexcept {
  return eq_walk(*this, other, [] { return false; });
}

bool Value::eq(const Value& other, telva_base::CancellationCheck& check) const noexcept {
  return eq_walk(*this, other, [&check] { return check.step(); });
}

}  // namespace telva_core::value
