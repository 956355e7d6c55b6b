// The value model: one dynamic type for everything the value side compares.
//
// Invariants every producer keeps (and that the comparisons rely on):
// - Values are built once, bottom-up, and never changed afterwards; they are read concurrently
//   without locks. A Value is move-only; `clone()` is the explicit deep copy.
// - Numbers are normalised: an integer lives in the one variant its range selects (PosInt for
//   0..2^64-1, NegInt for -2^63..-1, Big for everything else), so equal integers always have the
//   same variant. An integral float stays a Float.
// - A Str is Utf8 when its bytes are valid UTF-8 and Wtf8 otherwise (lone surrogates encoded as
//   three bytes each); equality and order look at the bytes only.
// - Set and FrozenSet items are sorted by canonical_cmp and unique (build them with
// SetItems::make).
// - Object entries are strictly ascending in key order (build them with Object::from_pairs).
// - Releasing a Value never recurses, whatever its depth. canonical_cmp and Value::eq walk explicit
//   stacks; Value::clone recurses once per container level.
//
// A Value is 16 bytes: scalars (numbers other than Big, dates and times without a subclass name)
// are stored inline; strings, big integers, sequences and objects are boxed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_base/check.hpp"
#include "telva_core/value/bigint.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/shared_text.hpp"

namespace telva_core::value {

using telva_core::SharedText;
using telva_core::bigint::BigInt;

// Declaration order matters: it is the variant number used by hashes elsewhere.
enum class ValueKind : std::uint8_t {
  Null,
  Bool,
  Number,
  Str,
  DateTime,
  Date,
  Time,
  TimeDelta,
  List,
  Tuple,
  Set,
  FrozenSet,
  Object,
};

enum class NumberKind : std::uint8_t { PosInt, NegInt, Float, Big };

enum class StrKind : std::uint8_t { Utf8, Wtf8 };

// Kinds are compared by number: Opaque or above means a value compared by identity (or a Failed
// object).
enum class ClassKind : std::uint8_t {
  DictSubclass = 0,
  Custom = 1,
  Opaque = 2,
  Cycle = 3,
  Failed = 4
};

// Key of an Object entry: a string key (interned or WTF-8) or a boxed non-string Value.
enum class KeyKind : std::uint8_t { Interned, Wtf8, Value };

class Value;
class Object;
class ObjectKey;
struct Typed;
struct ObjectClass;

// ---------------------------------------------------------------------------------------------
// Number

class Number {
 public:
  // Zero.
  Number() noexcept : kind_(NumberKind::PosInt), u_(0) {}
  static Number pos_int(std::uint64_t v) noexcept;
  // v must be negative.
  static Number neg_int(std::int64_t v) noexcept;
  static Number from_f64(double v) noexcept;
  // Normalising constructors for integers.
  static Number from_u64(std::uint64_t v) noexcept { return pos_int(v); }
  static Number from_i64(std::int64_t v) noexcept;
  static Number from_i128(__int128 v);
  static Number from_bigint(BigInt v);

  Number(const Number& other);
  Number(Number&& other) noexcept;
  Number& operator=(const Number& other);
  Number& operator=(Number&& other) noexcept;
  ~Number() {
    if (kind_ == NumberKind::Big) destroy_big();
  }

  NumberKind kind() const noexcept { return kind_; }
  bool is_float() const noexcept { return kind_ == NumberKind::Float; }

  // Raw payloads; each checks its variant in debug builds.
  std::uint64_t pos_int_value() const noexcept;
  std::int64_t neg_int_value() const noexcept;
  double float_value() const noexcept;
  const BigInt& big_value() const noexcept;

  // PosInt and NegInt always; Big when -2^127 <= value < 2^127; Float never.
  std::optional<__int128> as_i128() const noexcept;
  // Nearest double (ties to even); Big beyond the finite range gives an infinity of its sign.
  double as_f64() const noexcept;
  // Integers only; a Float here is a broken invariant.
  BigInt to_bigint() const;

  // Exact order of two integers of any width; neither may be a Float.
  static std::weak_ordering integer_cmp(const Number& a, const Number& b) noexcept;

 private:
  friend class Value;
  void destroy_big() noexcept;

  // Shares the first byte with Value's kind so that a Value can hand out a Number reference.
  ValueKind slot_ = ValueKind::Number;
  NumberKind kind_;
  std::uint8_t spare_[6] = {};
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    BigInt* big_;
  };
};

// Integers by value across widths, floats by IEEE equality; an integer never equals a float.
bool numbers_equal(const Number& x, const Number& y) noexcept;

// ---------------------------------------------------------------------------------------------
// Str and WTF-8 helpers

struct Wtf8Char {
  enum class Kind : std::uint8_t { Char, Surrogate };
  Kind kind;
  // A Unicode scalar value for Char, a code unit 0xD800..0xDFFF for Surrogate.
  std::uint32_t code;
};

// Iterates the bytes of a Str (either variant). Surrogate pairs are not combined. Bytes that are
// not WTF-8 break the Str invariant: `next` throws InternalError on a truncated sequence.
class Wtf8Chars {
 public:
  explicit Wtf8Chars(std::string_view bytes) noexcept : rest_(bytes) {}
  std::optional<Wtf8Char> next();

 private:
  std::string_view rest_;
};

class Key;

class Str {
 public:
  // The empty string.
  Str() noexcept : kind_(StrKind::Utf8), size_hi_(0), size_lo_(0), data_(nullptr) {}
  // The caller guarantees the bytes are valid UTF-8.
  static Str utf8(std::string_view bytes);
  // The caller guarantees the bytes are WTF-8 holding at least one surrogate.
  static Str wtf8(std::string_view bytes);
  // Picks the variant by UTF-8 validity.
  static Str from_bytes(std::string_view bytes);
  // Interned key: Utf8 copy of its text; Wtf8 key: Wtf8 copy of its bytes.
  static Str from_key(const Key& key);

  Str(const Str& other);
  Str(Str&& other) noexcept;
  Str& operator=(const Str& other);
  Str& operator=(Str&& other) noexcept;
  ~Str() { delete[] data_; }

  StrKind kind() const noexcept { return kind_; }
  bool is_utf8() const noexcept { return kind_ == StrKind::Utf8; }
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(size_lo_) | (static_cast<std::size_t>(size_hi_) << 32);
  }
  std::string_view bytes() const noexcept { return std::string_view(data_, size()); }
  Wtf8Chars chars() const noexcept { return Wtf8Chars(bytes()); }
  // Display text: the text itself for Utf8, lossy UTF-8 for Wtf8.
  std::string display() const;

  friend bool operator==(const Str& a, const Str& b) noexcept { return a.bytes() == b.bytes(); }
  // Unsigned byte-wise, then the shorter first.
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) noexcept {
    return a.bytes() <=> b.bytes();
  }

 private:
  friend class Value;
  Str(StrKind kind, std::string_view bytes);

  ValueKind slot_ = ValueKind::Str;
  StrKind kind_;
  std::uint16_t size_hi_;
  std::uint32_t size_lo_;
  char* data_;
};

// ---------------------------------------------------------------------------------------------
// Value

struct Typed;

class Value {
 public:
  // Null.
  Value() noexcept : h_{ValueKind::Null, 0, 0, 0, 0} {}
  Value(Value&& other) noexcept { take_bytes(other); }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Move out first: other may live inside this value's tree.
      Value moved(std::move(other));
      if (owns_heap()) destroy();
      take_bytes(moved);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  // Never recurses: containers are released through an explicit stack.
  ~Value() {
    if (owns_heap()) destroy();
  }

  // Deep copy; shared texts are shared.
  Value clone() const;
  // The same, counting a step of `check` per item or entry copied; once it says stop the copy
  // ends early (a valid but incomplete value, for work that is being stopped to drop).
  Value clone(telva_base::CancellationCheck& check) const;

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept;
  static Value number(Number n) noexcept;
  static Value from_u64(std::uint64_t v) noexcept { return number(Number::from_u64(v)); }
  static Value from_i64(std::int64_t v) noexcept { return number(Number::from_i64(v)); }
  static Value from_f64(double v) noexcept { return number(Number::from_f64(v)); }
  static Value from_bigint(BigInt v) { return number(Number::from_bigint(std::move(v))); }
  static Value str(Str s) noexcept;
  // The caller guarantees valid UTF-8.
  static Value str_utf8(std::string_view bytes) { return str(Str::utf8(bytes)); }
  // Variant chosen by UTF-8 validity.
  static Value str_bytes(std::string_view bytes) { return str(Str::from_bytes(bytes)); }
  static Value datetime(const datetime::DateTime& dt,
                        std::optional<SharedText> subclass_name = std::nullopt);
  static Value date(const datetime::Date& d,
                    std::optional<SharedText> subclass_name = std::nullopt);
  static Value time(const datetime::Time& t,
                    std::optional<SharedText> subclass_name = std::nullopt);
  static Value timedelta(const datetime::TimeDelta& td,
                         std::optional<SharedText> subclass_name = std::nullopt);
  static Value list(std::vector<Value> items,
                    std::optional<SharedText> subclass_name = std::nullopt);
  static Value tuple(std::vector<Value> items,
                     std::optional<SharedText> subclass_name = std::nullopt);
  // Sorts and deduplicates the items (SetItems::make).
  static Value set(std::vector<Value> items,
                   std::optional<SharedText> subclass_name = std::nullopt);
  static Value frozenset(std::vector<Value> items,
                         std::optional<SharedText> subclass_name = std::nullopt);
  // kind is List, Tuple, Set or FrozenSet; for the two set kinds the items must already be sorted
  // and unique (SetItems::make).
  static Value typed(ValueKind kind, Typed typed);
  static Value object(Object object);

  ValueKind kind() const noexcept { return h_.kind; }
  bool is_null() const noexcept { return h_.kind == ValueKind::Null; }
  bool is_bool() const noexcept { return h_.kind == ValueKind::Bool; }
  bool is_number() const noexcept { return h_.kind == ValueKind::Number; }
  bool is_str() const noexcept { return h_.kind == ValueKind::Str; }
  bool is_object() const noexcept { return h_.kind == ValueKind::Object; }
  // List, Tuple, Set or FrozenSet.
  bool is_typed() const noexcept {
    return h_.kind >= ValueKind::List && h_.kind <= ValueKind::FrozenSet;
  }
  // Anything holding child values: the four typed kinds and Object.
  bool is_container() const noexcept { return h_.kind >= ValueKind::List; }

  // Accessors check the kind in debug builds.
  bool as_bool() const noexcept;
  const Number& as_number() const noexcept;
  const Str& as_str() const noexcept;
  datetime::DateTime as_datetime() const noexcept;
  datetime::Date as_date() const noexcept;
  datetime::Time as_time() const noexcept;
  datetime::TimeDelta as_timedelta() const noexcept;
  const Typed& as_typed() const noexcept;
  // Items of List, Tuple, Set or FrozenSet.
  std::span<const Value> items() const noexcept;
  const Object& as_object() const noexcept;
  // The Python subclass name of DateTime, Date, Time, TimeDelta, List, Tuple, Set and FrozenSet;
  // nullptr when absent and for every other kind.
  const SharedText* subclass_name() const noexcept;

  // Structural equality of the diff (class-aware; 1 != 1.0, NaN != NaN, naive datetime equal to
  // an aware one at the same instant).
  bool eq(const Value& other) const noexcept;
  // The same, counting a step of `check` per pair of children; false once it says stop (which
  // check.stopped() then tells apart from a difference).
  bool eq(const Value& other, telva_base::CancellationCheck& check) const noexcept;

 private:
  friend void take_children(Value& value, std::vector<Value>& stack);

  struct Header {
    ValueKind kind;
    std::uint8_t flags;
    std::uint16_t spare;
    std::uint32_t aux;
    std::uint64_t word;
  };

  // Scalars stored inline release nothing; keeping this test inline keeps their release free.
  bool owns_heap() const noexcept {
    switch (h_.kind) {
      case ValueKind::Null:
      case ValueKind::Bool:
        return false;
      case ValueKind::Number:
        return num_.kind_ == NumberKind::Big;
      case ValueKind::DateTime:
      case ValueKind::Date:
      case ValueKind::Time:
      case ValueKind::TimeDelta:
        return (h_.flags & kBoxedFlag) != 0;
      default:
        return true;
    }
  }
  void destroy() noexcept;
  void destroy_shallow() noexcept;
  // The heap record a boxed payload points to.
  void* payload() const noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h_.word));
  }
  // Every payload is a plain word or an owning pointer, so moving is a byte copy that leaves the
  // source Null; this keeps sorts of set items and entries cheap.
  void take_bytes(Value& other) noexcept {
    static_assert(sizeof(Value) == 16 && alignof(Value) == 8, "a Value is two words");
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.h_ = Header{ValueKind::Null, 0, 0, 0, 0};
  }

  // Flags of the date and time kinds.
  static constexpr std::uint8_t kOffsetFlag = 1;  // utc_offset present (held in aux)
  static constexpr std::uint8_t kBoxedFlag = 2;   // record and subclass name live on the heap

  union {
    Header h_;
    Number num_;
    Str str_;
  };
};

// ---------------------------------------------------------------------------------------------
// Keys

class ObjectKey {
 public:
  static ObjectKey interned(SharedText text);
  // WTF-8 bytes holding a lone surrogate; never interned.
  static ObjectKey wtf8(std::string_view bytes);
  // A non-string key: Null, Bool, Number, DateTime, Date, or a Tuple of those and Strs.
  static ObjectKey value(Value v);
  static ObjectKey from_key(Key key);

  // Inline: entries are moved and released in bulk while objects are built, sorted and freed.
  ObjectKey(ObjectKey&& other) noexcept : kind_(other.kind_) {
    switch (kind_) {
      case KeyKind::Interned:
        new (&text_) SharedText(std::move(other.text_));
        break;
      case KeyKind::Wtf8:
        wtf8_ = std::exchange(other.wtf8_, nullptr);
        break;
      case KeyKind::Value:
        value_ = std::exchange(other.value_, nullptr);
        break;
    }
  }
  ObjectKey& operator=(ObjectKey&& other) noexcept {
    if (this != &other) {
      this->~ObjectKey();
      new (this) ObjectKey(std::move(other));
    }
    return *this;
  }
  ObjectKey(const ObjectKey&) = delete;
  ObjectKey& operator=(const ObjectKey&) = delete;
  ~ObjectKey() {
    switch (kind_) {
      case KeyKind::Interned:
        text_.~SharedText();
        break;
      case KeyKind::Wtf8:
        delete wtf8_;
        break;
      case KeyKind::Value:
        delete value_;
        break;
    }
  }

  // Interned text shared, WTF-8 bytes copied, a boxed key value deep-copied.
  ObjectKey clone() const;

  KeyKind kind() const noexcept { return kind_; }
  bool is_string() const noexcept { return kind_ != KeyKind::Value; }
  // Bytes of a string key (Interned or Wtf8).
  std::string_view string_bytes() const noexcept {
    TELVA_DCHECK(is_string(), "string_bytes of a non-string key");
    return kind_ == KeyKind::Interned ? text_.view() : std::string_view(*wtf8_);
  }
  // The shared text of an Interned key.
  const SharedText& interned_text() const noexcept;
  // The boxed value of a non-string key.
  const Value& as_value() const noexcept;

  // Key order: string keys (by bytes, variant ignored) before value keys (by canonical_cmp).
  static std::weak_ordering cmp(const ObjectKey& a, const ObjectKey& b) noexcept;

 private:
  friend void take_children(Value& value, std::vector<Value>& stack);
  ObjectKey() noexcept : kind_(KeyKind::Interned), text_() {}

  KeyKind kind_;
  union {
    SharedText text_;
    std::string* wtf8_;
    Value* value_;
  };
};

// A string dict key: Interned or Wtf8.
class Key {
 public:
  static Key interned(SharedText text);
  static Key wtf8(std::string_view bytes);

  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;
  Key clone() const { return Key(key_.clone()); }

  KeyKind kind() const noexcept { return key_.kind(); }
  std::string_view bytes() const noexcept { return key_.string_bytes(); }
  ObjectKey into_object_key() && { return std::move(key_); }

 private:
  explicit Key(ObjectKey key) : key_(std::move(key)) {}
  ObjectKey key_;
};

// ---------------------------------------------------------------------------------------------
// Containers

// Items of List, Tuple, Set and FrozenSet.
struct Typed {
  std::vector<Value> items;
  std::optional<SharedText> subclass_name;

  // With a `check`, as Value::clone with one.
  Typed clone(telva_base::CancellationCheck* check = nullptr) const;
};

struct SetItems {
  // Sorted by canonical_cmp (stable), canonical duplicates removed keeping the first; no
  // subclass_name (the caller sets it).
  static Typed make(std::vector<Value> items);
  // The same, sorting a large set in runs with a look at `check` between them; nothing once it
  // says stop, and `items` is then left to the caller, in some order.
  static std::optional<Typed> make(std::vector<Value>&& items,
                                   telva_base::CancellationCheck& check);
};

struct ObjectEntry {
  ObjectKey key;
  Value value;
};

struct ObjectClass {
  std::optional<std::uint64_t> address;           // Python id() for Custom and Failed records
  SharedText display_name;                        // the class's __name__
  SharedText identity;                            // lowercase hex address, no prefix
  std::vector<SharedText> class_attribute_names;  // sorted by bytes
  std::size_t item_length = 0;
  std::size_t rough_length_base = 0;
  std::size_t type_change_base = 1;
  ClassKind kind = ClassKind::DictSubclass;
};

class Object {
 public:
  // No entries, no class record.
  Object() = default;
  Object(Object&& other) noexcept;
  Object& operator=(Object&& other) noexcept;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  // With a `check`, as Value::clone with one.
  Object clone(telva_base::CancellationCheck* check = nullptr) const;

  // Stable sort by key order; of equal keys the first key object is kept with the last value.
  static Object from_pairs(std::vector<ObjectEntry> pairs);
  // The same, sorting a large object in runs with a look at `check` between them; nothing once
  // it says stop, and `pairs` is then left to the caller, in some order.
  static std::optional<Object> from_pairs(std::vector<ObjectEntry>&& pairs,
                                          telva_base::CancellationCheck& check);
  // Attaches a new class record (class_attribute_names sorted by bytes), replacing any old one.
  Object into_class(ClassKind kind, SharedText display_name, SharedText identity,
                    std::size_t item_length, std::size_t rough_length_base,
                    std::size_t type_change_base, std::vector<SharedText> class_attribute_names,
                    std::optional<std::uint64_t> address) &&;

  std::span<const ObjectEntry> entries() const noexcept {
    return packed_ != nullptr ? std::span<const ObjectEntry>(packed_, packed_size_)
                              : std::span<const ObjectEntry>(entries_);
  }
  std::size_t size() const noexcept { return entries().size(); }
  bool empty() const noexcept { return size() == 0; }
  // nullptr for a plain dict.
  const ObjectClass* object_class() const noexcept { return class_.get(); }

  // Binary search under the key order.
  const Value* get(const ObjectKey& key) const noexcept;
  // Lookup of a string key by its bytes (Interned and Wtf8 alike).
  const Value* get(std::string_view string_key) const noexcept;

  // For a Failed record with an address: an Opaque object named like the record whose identity is
  // the address in lowercase hex. Nothing otherwise.
  static std::optional<Value> failure_token(const ObjectClass* object_class);
  // Both absent; or both present with equal kinds (Failed read as Custom) and identities.
  static bool same_class(const ObjectClass* a, const ObjectClass* b) noexcept {
    if (a == nullptr || b == nullptr) return a == b;
    const auto folded = [](ClassKind k) { return k == ClassKind::Failed ? ClassKind::Custom : k; };
    return folded(a->kind) == folded(b->kind) && a->identity == b->identity;
  }

 private:
  friend class Value;
  friend void take_children(Value& value, std::vector<Value>& stack);

  // A record built on its own keeps its entries in the vector. The record a Value holds shares one
  // allocation with its entries, which sit right behind it (`packed_`), so every object in a tree
  // costs one allocation and one release instead of two; such a record is never moved.
  std::vector<ObjectEntry> entries_;
  ObjectEntry* packed_ = nullptr;
  std::size_t packed_size_ = 0;
  std::unique_ptr<ObjectClass> class_;
};

// ---------------------------------------------------------------------------------------------
// Construction context

class Interner {
 public:
  // The kept copy of an equal text, or a new shared text that is kept from now on.
  SharedText intern(std::string_view text);
  std::size_t size() const noexcept { return size_; }

 private:
  // Open addressing over one flat array: a conversion interns tens of thousands of distinct keys,
  // and a node-based set spent most of its time chasing nodes and rehashing them. The stored hash
  // settles nearly every mismatch without touching the text.
  struct Slot {
    std::uint64_t hash = 0;  // odd in a used slot, 0 in a free one
    SharedText text;
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

class Builder {
 public:
  Interner& interner() noexcept { return interner_; }
  SharedText intern(std::string_view text) { return interner_.intern(text); }

  // A plain dict with UTF-8 string keys, all interned.
  Value object(std::vector<std::pair<std::string_view, Value>> pairs);
  // A plain dict with Str keys: Utf8 keys interned, Wtf8 keys kept as Wtf8 keys.
  Value object(std::vector<std::pair<Str, Value>> pairs);
  // An entry-less object of kind Opaque, no address, lengths (0, 0, 1).
  Value opaque(SharedText display_name, SharedText identity);
  Value custom_object(std::vector<ObjectEntry> pairs, SharedText display_name, SharedText identity,
                      std::size_t item_length, std::size_t rough_length_base,
                      std::size_t type_change_base, std::vector<SharedText> class_attribute_names,
                      std::uint64_t address);

 private:
  Interner interner_;
};

// ---------------------------------------------------------------------------------------------
// Order, equality, class tests, release

// Total order used to sort set items and non-string keys and to break ties. Looks at neither
// classes nor subclass names nor the Str variant. Explicit stack; no allocation for scalar pairs.
std::weak_ordering canonical_cmp(const Value& a, const Value& b) noexcept;

// Whether two values carry the same class (subclass names, object class identities).
bool same_class(const Value& a, const Value& b) noexcept;

// Moves the children of a container (items, entry values, boxed key values) onto the stack,
// releasing entry keys on the spot; leaves the value an empty container.
void take_children(Value& value, std::vector<Value>& stack);

}  // namespace telva_core::value

// The layout of the inline payloads and the accessors' bodies.
#include "telva_core/value/value_layout_internal.hpp"
