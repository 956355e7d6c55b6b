#include "telva_core/ignore_order/item_hash.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <type_traits>
#include <variant>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/ignore_order/hash.hpp"

namespace telva_core::ignore_order::hash {

using value::ClassKind;
using value::Value;
using value::ValueKind;

namespace {

// Keys hashed whole: scalars, tuples (their key is built anyway) and identity-only objects.
std::uint64_t leaf_hash(const ItemKey& key) noexcept {
  return mix(key.hash_value());
}

// The set of the elements' hashes: sorted and merged in place, so repeated and reordered elements
// hash alike.
std::uint64_t set_hash(ItemKind kind, std::span<std::uint64_t> hashes) noexcept {
  std::sort(hashes.begin(), hashes.end());
  const auto end = std::unique(hashes.begin(), hashes.end());
  FxHasher h;
  h.write_u8(static_cast<std::uint8_t>(kind));
  h.write_usize(static_cast<std::size_t>(end - hashes.begin()));
  for (auto it = hashes.begin(); it != end; ++it) h.write_u64(*it);
  return mix(h.finish());
}

std::uint64_t entry_hash(std::uint64_t key, std::uint64_t value) noexcept {
  return mix(key ^ (mix(value) + 0x9e3779b97f4a7c15ULL));
}

// A map's entries summed, so that their order does not matter; the keys are distinct.
std::uint64_t map_hash(ItemKind kind, std::string_view display_name, std::size_t count,
                       std::uint64_t entry_sum) noexcept {
  FxHasher h;
  h.write_u8(static_cast<std::uint8_t>(kind));
  if (kind == ItemKind::Object) {
    h.write_bytes(display_name);
    h.write_u8(0xff);
  }
  h.write_usize(count);
  h.write_u64(entry_sum);
  return mix(h.finish());
}

std::uint64_t str_key_hash(std::string_view bytes) noexcept {
  return leaf_hash(ItemKey(ItemKey::StrK{bytes}));
}

bool has_non_string_key(const value::Object& obj) noexcept {
  // Value keys order after every string key.
  return !obj.empty() && !obj.entries().back().key.is_string();
}

const value::ObjectClass* opaque_class(const value::Object& obj) noexcept {
  const auto* cls = obj.object_class();
  return cls != nullptr && cls->kind == ClassKind::Opaque ? cls : nullptr;
}

// What an object's key is made of: the display name for Custom and Failed objects (ObjectK), none
// for dicts, dict subclasses and cycles (DictK).
bool keys_as_object(const value::ObjectClass* cls) noexcept {
  return cls != nullptr && (cls->kind == ClassKind::Custom || cls->kind == ClassKind::Failed);
}

std::uint64_t keyed_hash(const KeySet& items, ItemKind kind) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(items.size());
  for (const ItemKey& k : items) hashes.push_back(key_hash(k));
  return set_hash(kind, hashes);
}

std::uint64_t keyed_map_hash(const KeyMap& entries, ItemKind kind, std::string_view name) {
  std::uint64_t sum = 0;
  for (const auto& [k, v] : entries) sum += entry_hash(key_hash(k), key_hash(v));
  return map_hash(kind, name, entries.size(), sum);
}

// Two scalars of one kind with the same stored value: their keys are equal, and so are their
// Python keys (a NaN's holds its value's address, so NaNs are left to the built keys).
bool same_scalar(const Value& a, const Value& b) noexcept {
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a.as_bool() == b.as_bool();
    case ValueKind::Number: {
      const value::Number& x = a.as_number();
      const value::Number& y = b.as_number();
      if (x.kind() != y.kind()) return false;
      switch (x.kind()) {
        case value::NumberKind::PosInt:
          return x.pos_int_value() == y.pos_int_value();
        case value::NumberKind::NegInt:
          return x.neg_int_value() == y.neg_int_value();
        case value::NumberKind::Float:
          return !std::isnan(x.float_value()) && std::bit_cast<std::uint64_t>(x.float_value()) ==
                                                     std::bit_cast<std::uint64_t>(y.float_value());
        case value::NumberKind::Big:
          return x.big_value() == y.big_value();
      }
      return false;
    }
    case ValueKind::Str:
      return a.as_str() == b.as_str();
    case ValueKind::DateTime:
      return a.as_datetime() == b.as_datetime();
    case ValueKind::Date:
      return a.as_date() == b.as_date();
    case ValueKind::Time:
      return a.as_time() == b.as_time();
    case ValueKind::TimeDelta:
      return a.as_timedelta() == b.as_timedelta();
    default:
      return false;
  }
}

// True only when the two keys are certainly equal: the values have the same shape, item by item
// and entry by entry in stored order, with the same scalars. Then the keys (and, inside tuples,
// the Python keys) are built from equal parts in the same order. False says nothing.
bool same_shape(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const auto x = a.items();
      const auto y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_shape(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      const auto* cx = x.object_class();
      const auto* cy = y.object_class();
      const auto* ox = opaque_class(x);
      const auto* oy = opaque_class(y);
      if (ox != nullptr || oy != nullptr) {
        return ox != nullptr && oy != nullptr && ox->identity.view() == oy->identity.view();
      }
      if (keys_as_object(cx) != keys_as_object(cy)) return false;
      if (keys_as_object(cx) && cx->display_name.view() != cy->display_name.view()) return false;
      const auto ex = x.entries();
      const auto ey = y.entries();
      if (ex.size() != ey.size()) return false;
      for (std::size_t i = 0; i < ex.size(); ++i) {
        if (!ex[i].key.is_string() || !ey[i].key.is_string() ||
            ex[i].key.string_bytes() != ey[i].key.string_bytes()) {
          return false;
        }
        if (!same_shape(ex[i].value, ey[i].value)) return false;
      }
      return true;
    }
    default:
      return same_scalar(a, b);
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): visits a key that is never valueless.
std::uint64_t key_hash(const ItemKey& key) noexcept {
  return std::visit(
      [&](const auto& x) -> std::uint64_t {
        using P = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<P, ItemKey::ListK> || std::is_same_v<P, ItemKey::SetK> ||
                      std::is_same_v<P, ItemKey::FrozenSetK>) {
          return keyed_hash(x.items, key.kind());
        } else if constexpr (std::is_same_v<P, ItemKey::DictK>) {
          return keyed_map_hash(x.entries, ItemKind::Dict, {});
        } else if constexpr (std::is_same_v<P, ItemKey::ObjectK>) {
          return keyed_map_hash(x.entries, ItemKind::Object, x.display_name);
        } else {
          return leaf_hash(key);
        }
      },
      key.payload());
}

std::uint64_t item_hash(const Value& v, MemoTables& memo, std::vector<std::uint64_t>& scratch) {
  switch (v.kind()) {
    case ValueKind::List:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const std::size_t base = scratch.size();
      for (const Value& item : v.items()) {
        const std::uint64_t h = item_hash(item, memo, scratch);
        scratch.push_back(h);
      }
      const ItemKind kind = v.kind() == ValueKind::List  ? ItemKind::List
                            : v.kind() == ValueKind::Set ? ItemKind::Set
                                                         : ItemKind::FrozenSet;
      const std::uint64_t h =
          set_hash(kind, std::span<std::uint64_t>(scratch.data() + base, scratch.size() - base));
      scratch.resize(base);
      return h;
    }
    case ValueKind::Tuple:
      return leaf_hash(tuple_keyed(v.items(), memo).first);
    case ValueKind::Object: {
      const auto& obj = v.as_object();
      if (const auto* cls = opaque_class(obj)) {
        return leaf_hash(ItemKey(ItemKey::OpaqueK{cls->identity.view()}));
      }
      // Two value keys may share a key (a naive and an aware datetime at one instant), and the
      // map keeps one of them: the built key settles which.
      if (has_non_string_key(obj)) return key_hash(keyed(v, memo, false).first);
      std::uint64_t sum = 0;
      for (const auto& e : obj.entries()) {
        sum += entry_hash(str_key_hash(e.key.string_bytes()), item_hash(e.value, memo, scratch));
      }
      const auto* cls = obj.object_class();
      if (keys_as_object(cls)) {
        return map_hash(ItemKind::Object, cls->display_name.view(), obj.size(), sum);
      }
      return map_hash(ItemKind::Dict, {}, obj.size(), sum);
    }
    default:
      return leaf_hash(scalar_item_key(v));
  }
}

bool same_item(const Value& a, const Value& b, MemoTables& memo) {
  if (same_shape(a, b)) return true;
  return keyed(a, memo, false).first == keyed(b, memo, false).first;
}

HashedList HashedList::build(std::span<const Value> items, MemoTables& memo,
                             telva_base::CancellationCheck& check,
                             std::span<const std::uint64_t> positions) {
  HashedList list;
  list.entries_.reserve(items.size());
  std::size_t cap = 16;
  while (cap < items.size() * 2) cap <<= 1;
  list.slots_.assign(cap, 0);
  std::vector<std::uint64_t> scratch;
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    if (check.step()) break;
    const std::uint64_t h = item_hash(items[pos], memo, scratch);
    const std::size_t mask = list.slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    bool found = false;
    while (list.slots_[i] != 0) {
      const Entry& e = list.entries_[list.slots_[i] - 1];
      if (e.hash == h && same_item(*e.item, items[pos], memo)) {
        found = true;
        break;
      }
      i = (i + 1) & mask;
    }
    if (found) continue;
    list.entries_.push_back(Entry{h, positions.empty() ? pos : positions[pos], &items[pos]});
    list.slots_[i] = static_cast<std::uint32_t>(list.entries_.size());
  }
  return list;
}

std::optional<std::size_t> HashedList::find(const Value& item, std::uint64_t hash,
                                            MemoTables& memo) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && same_item(*e.item, item, memo)) return slots_[i] - 1;
  }
  return std::nullopt;
}

}  // namespace telva_core::ignore_order::hash
