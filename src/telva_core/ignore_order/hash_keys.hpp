// The identity keys and set-member digest keys of the ignore-order matching: the key types with
// their order and hash. They depend on nothing but the value model, so the run's tables
// (memo_tables.hpp) can hold them and the keying code (hash.hpp) can fill those tables.
//
// `ItemKey` is what makes two list items "the same item" when order is ignored: strict about scalar
// types (1, 1.0 and True are three items) and loose about containers (a list forgets the order and
// repetition of its items). `MemberPart`, `MemberHashKey` and `MemberContent` are the
// Python-equality keys and contents through which tuples and set members are numbered.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/value/bigint.hpp"
#include "telva_core/value/python_equality.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::hash {

class ItemKey;

// Ascending by ItemKey order, no two keys equal.
using KeySet = std::vector<ItemKey>;
// Ascending by key, no two keys equal.
using KeyMap = std::vector<std::pair<ItemKey, ItemKey>>;

// The variant number is also the rank in the key order and the first word of the hash.
enum class ItemKind : std::uint8_t {
  Null,
  Bool,
  Int,
  Big,
  Float,
  Str,
  DateTime,
  Date,
  Time,
  TimeDelta,
  List,
  Tuple,
  Set,
  FrozenSet,
  Dict,
  Object,
  Opaque,
};

class ItemKey {
 public:
  struct NullK {};
  struct BoolK {
    bool value;
  };
  struct IntK {
    __int128 value;
  };
  // An integer outside the signed 128-bit range; sign and 64-bit magnitude digits, least
  // significant first.
  struct BigK {
    bigint::Sign sign;
    std::vector<std::uint64_t> digits;
  };
  struct FloatK {
    std::uint64_t bits;
  };
  // The texts of string, object and opaque keys are borrowed from the value keyed (its string,
  // member name or class), which outlives the run's memo like every value keyed here: a record's
  // keys then copy and free none of its texts.
  struct StrK {
    std::string_view bytes;
  };
  struct DateTimeK {
    std::int64_t micros;
  };
  struct DateK {
    std::int64_t ordinal;
  };
  struct TimeK {
    std::int64_t seconds;
  };
  struct TimeDeltaK {
    std::int64_t seconds;
    std::uint32_t micros;
  };
  struct ListK {
    KeySet items;
  };
  // Python-equal tuples share one element set instead of holding copies.
  struct TupleK {
    std::shared_ptr<const KeySet> items;
  };
  struct SetK {
    KeySet items;
  };
  struct FrozenSetK {
    KeySet items;
  };
  struct DictK {
    KeyMap entries;
  };
  struct ObjectK {
    std::string_view display_name;
    KeyMap entries;
  };
  struct OpaqueK {
    std::string_view identity;
  };

  // Alternative order follows ItemKind.
  using Payload =
      std::variant<NullK, BoolK, IntK, BigK, FloatK, StrK, DateTimeK, DateK, TimeK, TimeDeltaK,
                   ListK, TupleK, SetK, FrozenSetK, DictK, ObjectK, OpaqueK>;

  ItemKey() noexcept : payload_(NullK{}) {}
  template <class P>
  explicit ItemKey(P p) : payload_(std::move(p)) {}

  // Copies are deep, except that a tuple key shares its element set with its source and texts stay
  // borrowed.
  ItemKey(const ItemKey&) = default;
  ItemKey(ItemKey&&) noexcept = default;
  ItemKey& operator=(const ItemKey&) = default;
  ItemKey& operator=(ItemKey&&) noexcept = default;

  ItemKind kind() const noexcept { return static_cast<ItemKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  ItemKey clone() const { return *this; }

  static std::strong_ordering cmp(const ItemKey& a, const ItemKey& b) noexcept;
  friend std::strong_ordering operator<=>(const ItemKey& a, const ItemKey& b) noexcept {
    return cmp(a, b);
  }
  friend bool operator==(const ItemKey& a, const ItemKey& b) noexcept;

  void hash(FxHasher& h) const noexcept;
  std::uint64_t hash_value() const noexcept {
    FxHasher h;
    hash(h);
    return h.finish();
  }

 private:
  Payload payload_;
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    return static_cast<std::size_t>(k.hash_value());
  }
};

// Python-equality key of one tuple element or one part of a set member: a scalar's ScalarKey, or
// the run-local id of a tuple (TupleId) or of a tuple/frozenset class inside a member (NodeId).
// Every scalar orders before every container id.
struct MemberPart {
  struct Container {
    std::uint64_t id;
  };
  std::variant<value::ScalarKey, Container> part;

  static MemberPart scalar(value::ScalarKey k) { return MemberPart{std::move(k)}; }
  static MemberPart container(std::uint64_t id) { return MemberPart{Container{id}}; }

  friend std::strong_ordering operator<=>(const MemberPart& a, const MemberPart& b) noexcept;
  friend bool operator==(const MemberPart& a, const MemberPart& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }
  void hash(FxHasher& h) const noexcept;
};

// Element by element, then the shorter first (std::vector's lexicographic order).
using PyHashKey = std::vector<MemberPart>;
using TupleId = std::uint64_t;
using RepId = std::uint64_t;
using NodeId = std::uint64_t;

// Python-equality key of a tuple or frozenset inside a set member. Every tuple orders before every
// frozenset; a frozenset's parts are ascending and unique.
struct MemberHashKey {
  bool frozenset = false;
  std::vector<MemberPart> parts;
  // The FxHasher hash of the key, kept so that hash tables neither recompute it when they grow
  // nor compare whole keys whose hashes differ. Set by `seal` once the parts are final.
  std::uint64_t cached_hash = 0;

  void seal() noexcept;
  friend std::strong_ordering operator<=>(const MemberHashKey& a, const MemberHashKey& b) noexcept;
  friend bool operator==(const MemberHashKey& a, const MemberHashKey& b) noexcept {
    return a.cached_hash == b.cached_hash && (a <=> b) == std::strong_ordering::equal;
  }
  void hash(FxHasher& h) const noexcept;
};

// The structural content of one node of a set member, in terms of its children's digests.
// Leaves rank by their ItemKey's own variant number (0 to 16), containers after them.
class MemberContent {
 public:
  enum class Kind : std::uint8_t {
    Leaf = 0,
    Tuple = 17,
    FrozenSet = 18,
    List = 19,
    Set = 20,
    Object = 21
  };

  static MemberContent leaf(ItemKey key);
  // For FrozenSet the reps must already be ascending and unique.
  static MemberContent sequence(Kind kind, std::vector<RepId> reps);
  static MemberContent object(std::vector<std::pair<ItemKey, RepId>> entries);

  // The variant number: the leaf's ItemKey kind for a leaf, else the container number.
  std::uint8_t rank() const noexcept;
  Kind kind() const noexcept { return kind_; }

  friend std::strong_ordering operator<=>(const MemberContent& a, const MemberContent& b) noexcept;
  friend bool operator==(const MemberContent& a, const MemberContent& b) noexcept;
  void hash(FxHasher& h) const noexcept;
  // The FxHasher hash, computed once when the content is made: the digest table neither
  // recomputes it when it grows nor compares contents whose hashes differ.
  std::uint64_t cached_hash() const noexcept { return hash_; }

 private:
  void seal() noexcept;

  using Entries = std::vector<std::pair<ItemKey, RepId>>;
  Kind kind_ = Kind::Leaf;
  std::variant<ItemKey, std::vector<RepId>, Entries> body_;
  std::uint64_t hash_ = 0;
};

// The key of a number: floats by bit pattern (every NaN one pattern, -0.0 as 0.0), integers by
// value.
ItemKey number_key(const value::Number& n);
// The key of a scalar (Null, Bool, Number, Str and the datetime family).
ItemKey scalar_item_key(const value::Value& v);
// The FxHasher hash of a tuple's Python key.
std::uint64_t py_hash_key_hash(const PyHashKey& k) noexcept;

}  // namespace telva_core::ignore_order::hash
