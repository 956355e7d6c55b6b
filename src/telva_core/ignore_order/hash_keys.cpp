/*
 * Defines order, equality and hash for the keys and digest contents, and builds the keys of
 * scalars. Comparison first separates by kind and then goes through the content, recursing where
 * keys hold other keys. Hashing follows the same structure, because keys that compare equal must
 * also hash equal for table lookups to find them. Lookup keys and member contents store their hash
 * once they are complete, so they must not change after being sealed.
 */
#include "telva_core/ignore_order/hash_keys.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "telva_base/check.hpp"

namespace telva_core::ignore_order::hash {

using value::NumberKind;
using value::Value;
using value::ValueKind;

namespace {

constexpr std::uint64_t kCanonicalNanBits = 0x7ff8000000000000ULL;

// Orders by sign, then by magnitude. Comparing digit counts first is valid only for digits stored
// least significant first with no zero digits at the top.
std::strong_ordering cmp_big(const ItemKey::BigK& a, const ItemKey::BigK& b) noexcept {
  const auto sa = static_cast<int>(a.sign);
  const auto sb = static_cast<int>(b.sign);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  std::strong_ordering mag = std::strong_ordering::equal;
  if (a.digits.size() != b.digits.size()) {
    mag = a.digits.size() <=> b.digits.size();
  } else {
    // Runs from the most significant digit down, so the first difference decides: {5, 2} is larger
    // than {9, 1} because 2 > 1.
    for (std::size_t i = a.digits.size(); i-- > 0;) {
      if (a.digits[i] != b.digits[i]) {
        mag = a.digits[i] <=> b.digits[i];
        break;
      }
    }
  }
  // Comparing 0 with an ordering reverses it: of two negative numbers the one with the larger
  // magnitude is the smaller.
  if (sa < 0) return 0 <=> mag;
  return mag;
}

std::strong_ordering cmp_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // unsigned byte-wise, then the shorter first
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Compares item by item, and a set that is a prefix of the other comes first. It amounts to set
// equality only because KeySets are sorted and free of repeats.
std::strong_ordering cmp_set(const KeySet& a, const KeySet& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = ItemKey::cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// The first differing key or value decides, so both maps must be sorted by key for equal contents
// to compare equal.
std::strong_ordering cmp_map(const KeyMap& a, const KeyMap& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = ItemKey::cmp(a[i].first, b[i].first);
    if (c != 0) return c;
    c = ItemKey::cmp(a[i].second, b[i].second);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

void hash_set(const KeySet& s, FxHasher& h) noexcept {
  // The length goes in first, so that the point where a nested set ends affects the hash.
  h.write_usize(s.size());
  for (const auto& k : s) k.hash(h);
}

void hash_map(const KeyMap& m, FxHasher& h) noexcept {
  h.write_usize(m.size());
  for (const auto& [k, v] : m) {
    k.hash(h);
    v.hash(h);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ItemKey

// std::visit throws only for a variant left valueless by a throwing move; a key never is.
// NOLINTNEXTLINE(bugprone-exception-escape)
std::strong_ordering ItemKey::cmp(const ItemKey& a, const ItemKey& b) noexcept {
  // The position of the alternative separates the types before any content is read, which is why
  // 1, 1.0 and True are never equal.
  const auto ka = a.payload_.index();
  const auto kb = b.payload_.index();
  if (ka != kb) return ka <=> kb;
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using P = std::decay_t<decltype(x)>;
        // The indexes are equal here, so b holds the same alternative and the pointer is not null.
        const P& y = *std::get_if<P>(&b.payload_);
        if constexpr (std::is_same_v<P, NullK>) {
          return std::strong_ordering::equal;
        } else if constexpr (std::is_same_v<P, BoolK>) {
          return x.value <=> y.value;
        } else if constexpr (std::is_same_v<P, IntK>) {
          return x.value < y.value ? std::strong_ordering::less
                                   : (y.value < x.value ? std::strong_ordering::greater
                                                        : std::strong_ordering::equal);
        } else if constexpr (std::is_same_v<P, BigK>) {
          return cmp_big(x, y);
        } else if constexpr (std::is_same_v<P, FloatK>) {
          // Compares bit patterns as unsigned integers, which gives a total order but not the
          // numeric one: -1.0 sorts after 1.0 because its sign bit is set.
          return x.bits <=> y.bits;
        } else if constexpr (std::is_same_v<P, StrK>) {
          return cmp_bytes(x.bytes, y.bytes);
        } else if constexpr (std::is_same_v<P, DateTimeK>) {
          return x.micros <=> y.micros;
        } else if constexpr (std::is_same_v<P, DateK>) {
          return x.ordinal <=> y.ordinal;
        } else if constexpr (std::is_same_v<P, TimeK>) {
          return x.seconds <=> y.seconds;
        } else if constexpr (std::is_same_v<P, TimeDeltaK>) {
          if (x.seconds != y.seconds) return x.seconds <=> y.seconds;
          return x.micros <=> y.micros;
        } else if constexpr (std::is_same_v<P, TupleK>) {
          // Folded tuples share one KeySet, so equal pointers settle the comparison without a
          // walk. Different pointers prove nothing, and the contents are compared.
          if (x.items == y.items) return std::strong_ordering::equal;
          return cmp_set(*x.items, *y.items);
        } else if constexpr (std::is_same_v<P, ListK> || std::is_same_v<P, SetK> ||
                             std::is_same_v<P, FrozenSetK>) {
          return cmp_set(x.items, y.items);
        } else if constexpr (std::is_same_v<P, DictK>) {
          return cmp_map(x.entries, y.entries);
        } else if constexpr (std::is_same_v<P, ObjectK>) {
          const auto c = cmp_bytes(x.display_name, y.display_name);
          if (c != 0) return c;
          return cmp_map(x.entries, y.entries);
        } else {
          static_assert(std::is_same_v<P, OpaqueK>);
          return cmp_bytes(x.identity, y.identity);
        }
      },
      a.payload_);
}

// Equality is defined through cmp, so removing neighbours after a sort agrees with the order used
// for sorting.
bool operator==(const ItemKey& a, const ItemKey& b) noexcept {
  return ItemKey::cmp(a, b) == std::strong_ordering::equal;
}

// NOLINTNEXTLINE(bugprone-exception-escape): as for cmp.
void ItemKey::hash(FxHasher& h) const noexcept {
  h.write_usize(payload_.index());
  std::visit(
      [&](const auto& x) {
        using P = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<P, NullK>) {
        } else if constexpr (std::is_same_v<P, BoolK>) {
          h.write_u8(x.value ? 1 : 0);
        } else if constexpr (std::is_same_v<P, IntK>) {
          h.write_i128(x.value);
        } else if constexpr (std::is_same_v<P, BigK>) {
          const int s = static_cast<int>(x.sign);
          // The shift by one maps the signs -1, 0 and 1 to 0, 1 and 2. A zero feeds no digits,
          // matching cmp_big, which treats two zeros as equal without looking at theirs.
          h.write_u8(static_cast<std::uint8_t>(s + 1));
          if (s != 0) {
            h.write_usize(x.digits.size());
            for (std::uint64_t d : x.digits) h.write_u64(d);
          }
        } else if constexpr (std::is_same_v<P, FloatK>) {
          const std::uint64_t b = x.bits;
          // Small whole floats differ only in their high bits: 1.0 is 0x3ff0000000000000. A
          // multiplication carries upwards only, so the high half is folded down before it and
          // again after it to let those bits reach the low ones.
          const std::uint64_t m = (b ^ (b >> 32)) * 0xd6e8feb86659fd93ULL;
          h.add(m ^ (m >> 32));
        } else if constexpr (std::is_same_v<P, StrK>) {
          h.write_usize(x.bytes.size());
          h.write_bytes(x.bytes);
        } else if constexpr (std::is_same_v<P, DateTimeK>) {
          h.write_i64(x.micros);
        } else if constexpr (std::is_same_v<P, DateK>) {
          h.write_i64(x.ordinal);
        } else if constexpr (std::is_same_v<P, TimeK>) {
          h.write_i64(x.seconds);
        } else if constexpr (std::is_same_v<P, TimeDeltaK>) {
          h.write_i64(x.seconds);
          h.write_u32(x.micros);
        } else if constexpr (std::is_same_v<P, TupleK>) {
          // Hashes the contents and not the pointer, because two tuple keys with separate but
          // equal sets compare equal.
          hash_set(*x.items, h);
        } else if constexpr (std::is_same_v<P, ListK> || std::is_same_v<P, SetK> ||
                             std::is_same_v<P, FrozenSetK>) {
          hash_set(x.items, h);
        } else if constexpr (std::is_same_v<P, DictK>) {
          hash_map(x.entries, h);
        } else if constexpr (std::is_same_v<P, ObjectK>) {
          h.write_bytes(x.display_name);
          // Marks the end of the name, which is fed without its length, before the entries follow.
          h.write_u8(0xff);
          hash_map(x.entries, h);
        } else {
          static_assert(std::is_same_v<P, OpaqueK>);
          h.write_bytes(x.identity);
          h.write_u8(0xff);
        }
      },
      payload_);
}

// ---------------------------------------------------------------------------------------------
// MemberPart, MemberHashKey, MemberContent

std::strong_ordering operator<=>(const MemberPart& a, const MemberPart& b) noexcept {
  if (a.part.index() != b.part.index()) return a.part.index() <=> b.part.index();
  if (a.part.index() == 0) {
    return value::ScalarKey::cmp(*std::get_if<0>(&a.part), *std::get_if<0>(&b.part));
  }
  return std::get_if<1>(&a.part)->id <=> std::get_if<1>(&b.part)->id;
}

// NOLINTNEXTLINE(bugprone-exception-escape): ScalarKey::feed visits a key that is never valueless.
void MemberPart::hash(FxHasher& h) const noexcept {
  h.write_usize(part.index());
  if (const auto* s = std::get_if<0>(&part)) {
    // Relies on ScalarKeys that compare equal feeding the same words; otherwise (1, 2) and (1.0,
    // 2.0) would miss each other in the tables.
    s->feed([&](std::uint64_t w) { h.add(w); });
  } else {
    h.write_u64(std::get_if<1>(&part)->id);
  }
}

std::strong_ordering operator<=>(const MemberHashKey& a, const MemberHashKey& b) noexcept {
  // The flag keeps (1, 2) apart from a frozenset of 1 and 2, whose parts can be identical. The
  // cached hash takes no part in the order.
  if (a.frozenset != b.frozenset) return a.frozenset <=> b.frozenset;
  return a.parts <=> b.parts;
}

// To be called after the last change to the flag or the parts; the table lookup uses the cached
// value without recomputing it.
void MemberHashKey::seal() noexcept {
  FxHasher h;
  hash(h);
  cached_hash = h.finish();
}

void MemberHashKey::hash(FxHasher& h) const noexcept {
  h.write_u8(frozenset ? 1 : 0);
  h.write_usize(parts.size());
  for (const auto& p : parts) p.hash(h);
}

MemberContent MemberContent::leaf(ItemKey key) {
  MemberContent c;
  c.kind_ = Kind::Leaf;
  c.body_ = std::move(key);
  // Comes last here and in the two factories below, as the stored hash covers both kind and body.
  c.seal();
  return c;
}

// Order and repeats in reps count when contents are compared, so a caller that wants them ignored,
// as for frozensets, has to sort and merge first.
MemberContent MemberContent::sequence(Kind kind, std::vector<RepId> reps) {
  MemberContent c;
  c.kind_ = kind;
  c.body_ = std::move(reps);
  c.seal();
  return c;
}

MemberContent MemberContent::object(std::vector<std::pair<ItemKey, RepId>> entries) {
  MemberContent c;
  c.kind_ = Kind::Object;
  c.body_ = std::move(entries);
  c.seal();
  return c;
}

// Leaves are ranked by the kind of their key, containers by their own kind. The comparison below
// reads both bodies as the same alternative once the ranks match, so the two ranges of numbers
// must not overlap.
std::uint8_t MemberContent::rank() const noexcept {
  if (kind_ == Kind::Leaf) return static_cast<std::uint8_t>(std::get_if<0>(&body_)->kind());
  return static_cast<std::uint8_t>(kind_);
}

std::strong_ordering operator<=>(const MemberContent& a, const MemberContent& b) noexcept {
  const auto ra = a.rank();
  const auto rb = b.rank();
  if (ra != rb) return ra <=> rb;
  switch (a.kind_) {
    case MemberContent::Kind::Leaf:
      return ItemKey::cmp(*std::get_if<0>(&a.body_), *std::get_if<0>(&b.body_));
    case MemberContent::Kind::Object: {
      const auto& x = *std::get_if<2>(&a.body_);
      const auto& y = *std::get_if<2>(&b.body_);
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = ItemKey::cmp(x[i].first, y[i].first);
        if (c != 0) return c;
        // Children are compared by digest id, so no recursion into them is needed: equal content
        // already has an equal id.
        if (x[i].second != y[i].second) return x[i].second <=> y[i].second;
      }
      return x.size() <=> y.size();
    }
    default:
      return *std::get_if<1>(&a.body_) <=> *std::get_if<1>(&b.body_);
  }
}

bool operator==(const MemberContent& a, const MemberContent& b) noexcept {
  // The stored hashes rule out most unequal contents cheaply; equal hashes may still be a
  // collision, so the full comparison decides.
  return a.hash_ == b.hash_ && (a <=> b) == std::strong_ordering::equal;
}

void MemberContent::seal() noexcept {
  FxHasher h;
  hash(h);
  hash_ = h.finish();
}

void MemberContent::hash(FxHasher& h) const noexcept {
  // Feeds the same rank the comparison starts with, so contents of different kinds begin with
  // different words.
  h.write_u8(rank());
  switch (kind_) {
    case Kind::Leaf:
      std::get_if<0>(&body_)->hash(h);
      break;
    case Kind::Object: {
      const auto& x = *std::get_if<2>(&body_);
      h.write_usize(x.size());
      for (const auto& [k, r] : x) {
        k.hash(h);
        h.write_u64(r);
      }
      break;
    }
    default: {
      const auto& x = *std::get_if<1>(&body_);
      h.write_usize(x.size());
      for (RepId r : x) h.write_u64(r);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Scalar keys

ItemKey number_key(const value::Number& n) {
  if (n.is_float()) {
    const double x = n.float_value();
    // Only a NaN differs from itself. All NaNs get one bit pattern here, so as list items they are
    // equal whatever their payload.
    if (x != x) return ItemKey(ItemKey::FloatK{kCanonicalNanBits});
    // Adding 0.0 turns -0.0 into 0.0 and leaves other values unchanged, so both zeros share one
    // key despite their different bits.
    return ItemKey(ItemKey::FloatK{std::bit_cast<std::uint64_t>(x + 0.0)});
  }
  // Every integer that fits 128 bits must take this form, since an IntK and a BigK of the same
  // value would not compare equal.
  if (auto i = n.as_i128()) return ItemKey(ItemKey::IntK{*i});
  // Normalised numbers are floats, 128-bit integers or Bigs.
  TELVA_CHECK(n.kind() == NumberKind::Big, "a number that is neither float, 128-bit nor big");
  const auto& big = n.big_value();
  const auto digits = big.digits();
  return ItemKey(
      ItemKey::BigK{big.sign(), std::vector<std::uint64_t>(digits.begin(), digits.end())});
}

ItemKey scalar_item_key(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return ItemKey(ItemKey::NullK{});
    case ValueKind::Bool:
      return ItemKey(ItemKey::BoolK{v.as_bool()});
    case ValueKind::Number:
      return number_key(v.as_number());
    case ValueKind::Str:
      return ItemKey(ItemKey::StrK{v.as_str().bytes()});
    case ValueKind::DateTime:
      return ItemKey(ItemKey::DateTimeK{v.as_datetime().instant()});
    case ValueKind::Date:
      return ItemKey(ItemKey::DateK{v.as_date().day_number() + 1});
    case ValueKind::Time: {
      const auto t = v.as_time();
      // Only hour, minute and second enter the key: 01:02:03 becomes 3600 + 120 + 3 = 3723. The
      // 64-bit casts come before the products.
      return ItemKey(ItemKey::TimeK{std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
                                    std::int64_t{t.second}});
    }
    case ValueKind::TimeDelta: {
      const auto td = v.as_timedelta();
      return ItemKey(ItemKey::TimeDeltaK{td.total_seconds, td.microseconds});
    }
    default:
      TELVA_UNREACHABLE("scalar_item_key of a container");
  }
}

// Feeds the parts in tuple order after their count, so (1, 2) and (2, 1) normally hash
// differently. The insert and every lookup of a tuple must use this same function.
std::uint64_t py_hash_key_hash(const PyHashKey& k) noexcept {
  FxHasher h;
  h.write_usize(k.size());
  for (const auto& p : k) p.hash(h);
  return h.finish();
}

}  // namespace telva_core::ignore_order::hash
