#include "telva_core/ignore_order/hash.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "telva_core/check.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"

namespace telva_core::ignore_order::hash {

using value::ClassKind;
using value::NumberKind;
using value::Value;
using value::ValueKind;

namespace {

constexpr std::uint64_t kCanonicalNanBits = 0x7ff8000000000000ULL;

std::strong_ordering cmp_big(const ItemKey::BigK& a, const ItemKey::BigK& b) noexcept {
  const auto sa = static_cast<int>(a.sign);
  const auto sb = static_cast<int>(b.sign);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  std::strong_ordering mag = std::strong_ordering::equal;
  if (a.digits.size() != b.digits.size()) {
    mag = a.digits.size() <=> b.digits.size();
  } else {
    for (std::size_t i = a.digits.size(); i-- > 0;) {
      if (a.digits[i] != b.digits[i]) {
        mag = a.digits[i] <=> b.digits[i];
        break;
      }
    }
  }
  if (sa < 0) return 0 <=> mag;
  return mag;
}

std::strong_ordering cmp_bytes(const std::string& a, const std::string& b) noexcept {
  const int c = a.compare(b);  // unsigned byte-wise, then the shorter first
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering cmp_set(const KeySet& a, const KeySet& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = ItemKey::cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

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

// Sorts keys and merges equal ones into one.
KeySet into_key_set(std::vector<ItemKey> keys) {
  std::sort(keys.begin(), keys.end(),
            [](const ItemKey& a, const ItemKey& b) { return ItemKey::cmp(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Sorts pairs by key; among equal keys the pair later in input order wins.
template <class V>
std::vector<std::pair<ItemKey, V>> into_key_map(std::vector<std::pair<ItemKey, V>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return ItemKey::cmp(a.first, b.first) < 0; });
  std::vector<std::pair<ItemKey, V>> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) {
    if (!out.empty() && out.back().first == p.first) {
      out.back().second = std::move(p.second);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::optional<MemberPart> python_part(const Value& v) {
  auto k = lcs::python_scalar_key(v);
  if (!k) return std::nullopt;
  return MemberPart::scalar(std::move(*k));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ItemKey

std::strong_ordering ItemKey::cmp(const ItemKey& a, const ItemKey& b) noexcept {
  const auto ka = a.payload_.index();
  const auto kb = b.payload_.index();
  if (ka != kb) return ka <=> kb;
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using P = std::decay_t<decltype(x)>;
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

bool operator==(const ItemKey& a, const ItemKey& b) noexcept {
  return ItemKey::cmp(a, b) == std::strong_ordering::equal;
}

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
          h.write_u8(static_cast<std::uint8_t>(s + 1));
          if (s != 0) {
            h.write_usize(x.digits.size());
            for (std::uint64_t d : x.digits) h.write_u64(d);
          }
        } else if constexpr (std::is_same_v<P, FloatK>) {
          const std::uint64_t b = x.bits;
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
          hash_set(*x.items, h);
        } else if constexpr (std::is_same_v<P, ListK> || std::is_same_v<P, SetK> ||
                             std::is_same_v<P, FrozenSetK>) {
          hash_set(x.items, h);
        } else if constexpr (std::is_same_v<P, DictK>) {
          hash_map(x.entries, h);
        } else if constexpr (std::is_same_v<P, ObjectK>) {
          h.write_bytes(x.display_name);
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
    return lcs::ScalarKey::cmp(*std::get_if<0>(&a.part), *std::get_if<0>(&b.part));
  }
  return std::get_if<1>(&a.part)->id <=> std::get_if<1>(&b.part)->id;
}

void MemberPart::hash(FxHasher& h) const noexcept {
  h.write_usize(part.index());
  if (const auto* s = std::get_if<0>(&part)) {
    s->feed([&](std::uint64_t w) { h.add(w); });
  } else {
    h.write_u64(std::get_if<1>(&part)->id);
  }
}

std::strong_ordering operator<=>(const MemberHashKey& a, const MemberHashKey& b) noexcept {
  if (a.frozenset != b.frozenset) return a.frozenset <=> b.frozenset;
  return a.parts <=> b.parts;
}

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
  c.seal();
  return c;
}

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
        if (x[i].second != y[i].second) return x[i].second <=> y[i].second;
      }
      return x.size() <=> y.size();
    }
    default:
      return *std::get_if<1>(&a.body_) <=> *std::get_if<1>(&b.body_);
  }
}

bool operator==(const MemberContent& a, const MemberContent& b) noexcept {
  return a.hash_ == b.hash_ && (a <=> b) == std::strong_ordering::equal;
}

void MemberContent::seal() noexcept {
  FxHasher h;
  hash(h);
  hash_ = h.finish();
}

void MemberContent::hash(FxHasher& h) const noexcept {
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
// Identity keys

ItemKey number_key(const value::Number& n) {
  if (n.is_float()) {
    const double x = n.float_value();
    if (x != x) return ItemKey(ItemKey::FloatK{kCanonicalNanBits});
    return ItemKey(ItemKey::FloatK{std::bit_cast<std::uint64_t>(x + 0.0)});
  }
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
      return ItemKey(ItemKey::StrK{std::string(v.as_str().bytes())});
    case ValueKind::DateTime:
      return ItemKey(ItemKey::DateTimeK{v.as_datetime().instant()});
    case ValueKind::Date:
      return ItemKey(ItemKey::DateK{v.as_date().day_number() + 1});
    case ValueKind::Time: {
      const auto t = v.as_time();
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

ItemKey object_key_item_key(const value::ObjectKey& key, MemoTables& memo) {
  if (key.is_string()) return ItemKey(ItemKey::StrK{std::string(key.string_bytes())});
  return keyed(key.as_value(), memo, false).first;
}

std::pair<ItemKey, std::optional<MemberPart>> tuple_keyed(std::span<const Value> items,
                                                          MemoTables& memo) {
  std::vector<ItemKey> keys;
  keys.reserve(items.size());
  PyHashKey parts;
  bool ask = true;
  for (const Value& item : items) {
    auto [key, part] = keyed(item, memo, ask);
    keys.push_back(std::move(key));
    if (ask) {
      if (part) {
        parts.push_back(std::move(*part));
      } else {
        ask = false;
      }
    }
  }
  KeySet set = into_key_set(std::move(keys));
  if (!ask)
    return {ItemKey(ItemKey::TupleK{std::make_shared<const KeySet>(std::move(set))}), std::nullopt};
  const std::uint64_t h = py_hash_key_hash(parts);
  if (auto found = memo.tuple_ids.find(parts, h)) {
    const TupleId t = *found;
    return {memo.tuple_keys[t], MemberPart::container(t)};
  }
  const TupleId t = memo.tuple_ids.insert_new(std::move(parts), h);
  ItemKey key(ItemKey::TupleK{std::make_shared<const KeySet>(std::move(set))});
  memo.tuple_keys.push_back(key);
  return {std::move(key), MemberPart::container(t)};
}

std::pair<ItemKey, std::optional<MemberPart>> keyed(const Value& v, MemoTables& memo,
                                                    bool want_python_key) {
  switch (v.kind()) {
    case ValueKind::List:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      std::vector<ItemKey> keys;
      keys.reserve(v.items().size());
      for (const Value& item : v.items()) keys.push_back(keyed(item, memo, false).first);
      KeySet set = into_key_set(std::move(keys));
      if (v.kind() == ValueKind::List)
        return {ItemKey(ItemKey::ListK{std::move(set)}), std::nullopt};
      if (v.kind() == ValueKind::Set) return {ItemKey(ItemKey::SetK{std::move(set)}), std::nullopt};
      return {ItemKey(ItemKey::FrozenSetK{std::move(set)}), std::nullopt};
    }
    case ValueKind::Tuple:
      return tuple_keyed(v.items(), memo);
    case ValueKind::Object: {
      const auto& obj = v.as_object();
      const auto* cls = obj.object_class();
      if (cls != nullptr && cls->kind == ClassKind::Opaque) {
        return {ItemKey(ItemKey::OpaqueK{std::string(cls->identity.view())}), std::nullopt};
      }
      std::vector<std::pair<ItemKey, ItemKey>> pairs;
      pairs.reserve(obj.size());
      for (const auto& e : obj.entries()) {
        ItemKey k = object_key_item_key(e.key, memo);
        pairs.emplace_back(std::move(k), keyed(e.value, memo, false).first);
      }
      KeyMap map = into_key_map(std::move(pairs));
      if (cls != nullptr && (cls->kind == ClassKind::Custom || cls->kind == ClassKind::Failed)) {
        return {ItemKey(ItemKey::ObjectK{std::string(cls->display_name.view()), std::move(map)}),
                std::nullopt};
      }
      return {ItemKey(ItemKey::DictK{std::move(map)}), std::nullopt};
    }
    default: {
      ItemKey key = scalar_item_key(v);
      if (!want_python_key) return {std::move(key), std::nullopt};
      return {std::move(key), python_part(v)};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HashedList

HashedList HashedList::build(std::span<const Value> items, MemoTables& memo) {
  HashedList list;
  list.entries_.reserve(items.size());
  std::size_t cap = 16;
  while (cap < items.size() * 2) cap <<= 1;
  list.slots_.assign(cap, 0);
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    ItemKey key = keyed(items[pos], memo, false).first;
    const std::uint64_t h = key.hash_value();
    const std::size_t mask = list.slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    bool found = false;
    while (list.slots_[i] != 0) {
      const Entry& e = list.entries_[list.slots_[i] - 1];
      if (e.hash == h && e.key == key) {
        found = true;
        break;
      }
      i = (i + 1) & mask;
    }
    if (found) continue;
    list.entries_.push_back(Entry{std::move(key), h, pos, &items[pos]});
    list.slots_[i] = static_cast<std::uint32_t>(list.entries_.size());
  }
  return list;
}

std::optional<std::size_t> HashedList::find(const ItemKey& key, std::uint64_t hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && e.key == key) return slots_[i] - 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Set member digests

std::vector<RepId> child_reps(std::vector<DigestEntry>& stack, std::size_t n) {
  TELVA_CHECK(n <= stack.size(), "a digest node asking for more children than the stack holds");
  std::vector<RepId> reps;
  reps.reserve(n);
  for (std::size_t i = stack.size() - n; i < stack.size(); ++i) reps.push_back(stack[i].rep);
  stack.resize(stack.size() - n);
  return reps;
}

DigestEntry build_container(MemoTables& memo, std::span<const DigestEntry> elements,
                            bool frozenset) {
  std::vector<RepId> reps;
  reps.reserve(elements.size());
  bool all_parts = true;
  for (const auto& e : elements) {
    reps.push_back(e.rep);
    all_parts = all_parts && e.part.has_value();
  }
  auto content_of = [&]() {
    if (!frozenset) return MemberContent::sequence(MemberContent::Kind::Tuple, std::move(reps));
    std::sort(reps.begin(), reps.end());
    reps.erase(std::unique(reps.begin(), reps.end()), reps.end());
    return MemberContent::sequence(MemberContent::Kind::FrozenSet, std::move(reps));
  };
  if (!all_parts) return DigestEntry{memo.content_rep(content_of()), std::nullopt};
  MemberHashKey key;
  key.frozenset = frozenset;
  key.parts.reserve(elements.size());
  for (const auto& e : elements) key.parts.push_back(*e.part);
  if (frozenset) {
    std::sort(key.parts.begin(), key.parts.end());
    key.parts.erase(std::unique(key.parts.begin(), key.parts.end()), key.parts.end());
  }
  key.seal();
  if (auto found = memo.container_ids.find(key, key.cached_hash)) {
    return DigestEntry{memo.container_reps[*found], MemberPart::container(*found)};
  }
  const RepId r = memo.content_rep(content_of());
  const std::uint64_t h = key.cached_hash;
  const NodeId k = memo.container_ids.insert_new(std::move(key), h);
  memo.container_reps.push_back(r);
  return DigestEntry{r, MemberPart::container(k)};
}

namespace {

// Reusable buffers of the digest walk, so that digesting many small members allocates little.
struct DigestScratch {
  struct Visit {
    const Value* node;
    bool needs_part;  // the parent is a tuple or frozenset, which reads the node's Python key
  };
  std::vector<std::pair<const Value*, bool>> work;
  std::vector<Visit> visits;
  std::vector<DigestEntry> stack;
};

RepId digest_with(const Value& member, MemoTables& memo, DigestScratch& s) {
  s.work.clear();
  s.visits.clear();
  s.stack.clear();
  s.work.emplace_back(&member, false);
  while (!s.work.empty()) {
    const auto [node, needs_part] = s.work.back();
    s.work.pop_back();
    s.visits.push_back({node, needs_part});
    if (node->is_typed()) {
      const bool parts = node->kind() == ValueKind::Tuple || node->kind() == ValueKind::FrozenSet;
      for (const Value& c : node->items()) s.work.emplace_back(&c, parts);
    } else if (node->is_object()) {
      for (const auto& e : node->as_object().entries()) s.work.emplace_back(&e.value, false);
    }
  }
  for (std::size_t i = s.visits.size(); i-- > 0;) {
    const Value& node = *s.visits[i].node;
    switch (node.kind()) {
      case ValueKind::List:
      case ValueKind::Set: {
        const auto kind =
            node.kind() == ValueKind::List ? MemberContent::Kind::List : MemberContent::Kind::Set;
        auto reps = child_reps(s.stack, node.items().size());
        s.stack.push_back({memo.content_rep(MemberContent::sequence(kind, std::move(reps))), {}});
        break;
      }
      case ValueKind::Tuple:
      case ValueKind::FrozenSet: {
        const std::size_t n = node.items().size();
        TELVA_CHECK(n <= s.stack.size(),
                    "a digest node asking for more children than the stack holds");
        const std::span<const DigestEntry> elements(s.stack.data() + (s.stack.size() - n), n);
        DigestEntry entry = build_container(memo, elements, node.kind() == ValueKind::FrozenSet);
        s.stack.resize(s.stack.size() - n);
        s.stack.push_back(std::move(entry));
        break;
      }
      case ValueKind::Object: {
        const auto& obj = node.as_object();
        auto reps = child_reps(s.stack, obj.size());
        std::vector<std::pair<ItemKey, RepId>> pairs;
        pairs.reserve(obj.size());
        std::size_t i_entry = 0;
        for (const auto& e : obj.entries()) {
          pairs.emplace_back(object_key_item_key(e.key, memo), reps[i_entry++]);
        }
        auto map = into_key_map(std::move(pairs));
        s.stack.push_back({memo.content_rep(MemberContent::object(std::move(map))), {}});
        break;
      }
      default: {
        const RepId rep = memo.content_rep(MemberContent::leaf(scalar_item_key(node)));
        std::optional<MemberPart> part;
        // Only a tuple or frozenset parent reads a scalar's Python key, so it is computed only
        // there; every scalar has one.
        if (s.visits[i].needs_part) {
          part = python_part(node);
          TELVA_CHECK(part.has_value(), "a scalar without a python key");
        }
        s.stack.push_back({rep, std::move(part)});
      }
    }
  }
  TELVA_CHECK(!s.stack.empty(), "an empty digest stack at the end of the walk");
  return s.stack.back().rep;
}

}  // namespace

RepId set_member_digest(const Value& member, MemoTables& memo) {
  DigestScratch scratch;
  return digest_with(member, memo, scratch);
}

std::pair<std::vector<const Value*>, std::vector<const Value*>> set_difference(
    std::span<const Value> items1, std::span<const Value> items2, MemoTables& memo) {
  DigestScratch scratch;
  std::vector<RepId> d1;
  std::vector<RepId> d2;
  d1.reserve(items1.size());
  d2.reserve(items2.size());
  for (const Value& m : items1) d1.push_back(digest_with(m, memo, scratch));
  for (const Value& m : items2) d2.push_back(digest_with(m, memo, scratch));
  // Sorted copies make membership a binary search; a flag table sized by the run's digest count
  // would cost that count on every call, however small the sets.
  std::vector<RepId> s1 = d1;
  std::vector<RepId> s2 = d2;
  std::sort(s1.begin(), s1.end());
  std::sort(s2.begin(), s2.end());
  std::pair<std::vector<const Value*>, std::vector<const Value*>> out;
  for (std::size_t i = 0; i < items1.size(); ++i) {
    if (!std::binary_search(s2.begin(), s2.end(), d1[i])) out.first.push_back(&items1[i]);
  }
  for (std::size_t i = 0; i < items2.size(); ++i) {
    if (!std::binary_search(s1.begin(), s1.end(), d2[i])) out.second.push_back(&items2[i]);
  }
  return out;
}

}  // namespace telva_core::ignore_order::hash
