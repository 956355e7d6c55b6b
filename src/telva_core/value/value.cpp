// Value construction and deep copy. Release is in release.cpp; the accessors are inline in
// value.hpp.
#include "telva_core/value/value.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "telva_base/check.hpp"

namespace telva_core::value {

using datetime::Date;
using datetime::DateTime;
using datetime::Time;
using datetime::TimeDelta;
using layout::Boxed;
using layout::pack_clock;
using layout::pack_date;

Value Value::number(Number n) noexcept {
  Value v;
  // Replaces the Null header in the union. Number's first byte is its slot_, which holds
  // ValueKind::Number, so kind() reads correctly without being set here.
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
  return new Boxed<R>{record, std::move(name)};
}

// Turns an owning pointer into the header word, and payload() reverses it. From then on the Value
// is the owner of the record.
std::uint64_t word_of(void* p) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

// With a subclass name the whole record goes into a heap box, offset included, and kBoxedFlag is
// the sole flag set. Without one, the date takes the low kDateBits bits of the word and the clock
// sits above them.
Value Value::datetime(const DateTime& dt, std::optional<SharedText> subclass_name) {
  Value v;
  v.h_.kind = ValueKind::DateTime;
  if (subclass_name.has_value()) {
    v.h_.flags = Value::kBoxedFlag;
    v.h_.word = word_of(make_box(dt, std::move(*subclass_name)));
    return v;
  }
  v.h_.word = pack_date(dt.date) |
              (pack_clock(dt.hour, dt.minute, dt.second, dt.microsecond) << layout::kDateBits);
  if (dt.utc_offset.has_value()) {
    // The flag tells an offset of 0 from no offset at all, since aux is 0 in both cases.
    v.h_.flags = Value::kOffsetFlag;
    // A negative offset wraps modulo 2^32: -3600 is held as 4294963696.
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
  // No date shares the word here, so the clock starts at bit 0, unlike in datetime().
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
  // Negative totals wrap modulo 2^64, so -1 second is held as 2^64-1.
  v.h_.word = static_cast<std::uint64_t>(td.total_seconds);
  v.h_.aux = td.microseconds;
  return v;
}

Value Value::typed(ValueKind kind, Typed typed) {
  // The range test relies on List, Tuple, Set and FrozenSet being consecutive in ValueKind.
  TELVA_CHECK(kind >= ValueKind::List && kind <= ValueKind::FrozenSet,
              "Value::typed of a kind that holds no items");
  // Set items must come from SetItems::make: sorted and canonically unique.
  TELVA_DCHECK(kind < ValueKind::Set || std::adjacent_find(
                                            typed.items.begin(), typed.items.end(),
                                            [](const Value& x, const Value& y) {
                                              // Matches a pair that is out of order (greater) or
                                              // duplicated (equal). Checking neighbours is enough
                                              // because canonical_cmp is a total order.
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
  Typed t = SetItems::make(std::move(items));
  // SetItems::make returns no subclass name, so it is attached afterwards.
  t.subclass_name = std::move(subclass_name);
  return typed(ValueKind::Set, std::move(t));
}

Value Value::frozenset(std::vector<Value> items, std::optional<SharedText> subclass_name) {
  Typed t = SetItems::make(std::move(items));
  t.subclass_name = std::move(subclass_name);
  return typed(ValueKind::FrozenSet, std::move(t));
}

// Consumes a record built on its own and repacks it. Only entries_ is read, so a record whose
// entries are already in packed_ must not be passed in.
Value Value::object(Object object) {
  Value v;
  v.h_.kind = ValueKind::Object;
  // One allocation for the record and its entries; see Object::packed_.
  static_assert(sizeof(Object) % alignof(ObjectEntry) == 0);
  const std::size_t n = object.entries_.size();
  void* raw = ::operator new(sizeof(Object) + n * sizeof(ObjectEntry));
  Object* boxed = new (raw) Object();
  if (n != 0) {
    auto* slots = reinterpret_cast<ObjectEntry*>(static_cast<char*>(raw) + sizeof(Object));
    // The slots are raw memory, so each entry is move-constructed rather than assigned. The
    // emptied originals are destroyed with the parameter's vector.
    for (std::size_t i = 0; i < n; ++i) new (&slots[i]) ObjectEntry(std::move(object.entries_[i]));
    // Set only when there are entries; otherwise packed_ stays null and entries() falls back to
    // the new record's empty vector.
    boxed->packed_ = slots;
    boxed->packed_size_ = n;
  }
  boxed->class_ = std::move(object.class_);
  v.h_.word = word_of(boxed);
  return v;
}

// Containers recurse through the clone of their Typed or Object and are then boxed again by the
// same factories that build new values.
Value Value::clone() const {
  switch (h_.kind) {
    case ValueKind::Null:
    case ValueKind::Bool: {
      Value v;
      // Copying the header is enough, as these kinds own nothing on the heap.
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
      // A boxed header must not be copied as it is, or two Values would own one box. The record is
      // read out and boxed anew, while the name's text block is shared.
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
      // Carries flags and aux along with the word, so an inline offset or microsecond count is
      // kept.
      v.h_ = h_;
      return v;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      return typed(h_.kind, as_typed().clone());
    case ValueKind::Object:
      return object(as_object().clone());
  }
  TELVA_UNREACHABLE("a value kind outside the enumeration");
}

Value Value::clone(telva_base::CancellationCheck& check) const {
  // A set's prefix is still sorted and unique, an object's still in key order.
  if (is_typed()) return typed(h_.kind, as_typed().clone(&check));
  if (is_object()) return object(as_object().clone(&check));
  // The remaining kinds have no children, so they are copied without consulting the check.
  return clone();
}

}  // namespace telva_core::value
