/*
 * Turns values into identity keys and set members into digests, so that equality can be decided
 * without walking the values again. Keys are built by recursion, with the items of a container
 * sorted and merged; digests are built bottom-up on an explicit stack. Both paths look up tuples
 * by the Python keys of their elements in the run's memo tables and reuse what the first equal
 * tuple got. Those tables hand out ids that index vectors beside them, so an insert and its push
 * must stay together. The set difference then needs nothing but the digests.
 */
#include "telva_core/ignore_order/hash.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>

#include "telva_base/check.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"

namespace telva_core::ignore_order::hash {

using value::ClassKind;
using value::Value;
using value::ValueKind;

namespace {

// Sorts keys and merges equal ones into one.
KeySet into_key_set(std::vector<ItemKey> keys) {
  // Sorting gives equal sets one layout, which the element-by-element comparison of KeySets needs,
  // and brings equal keys together for the merge: items 3, 1, 3 become 1, 3.
  std::sort(keys.begin(), keys.end(),
            [](const ItemKey& a, const ItemKey& b) { return ItemKey::cmp(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Sorts pairs by key; among equal keys the pair later in input order wins. In place: a record's
// map is the one allocation its key makes, and an object's few entries are insertion-sorted
// (stable) rather than given the merge buffer std::stable_sort would allocate for them.
template <class V>
std::vector<std::pair<ItemKey, V>> into_key_map(std::vector<std::pair<ItemKey, V>> pairs) {
  constexpr std::size_t kInsertionSortMax = 32;
  const auto less = [](const auto& a, const auto& b) { return ItemKey::cmp(a.first, b.first) < 0; };
  if (pairs.size() <= kInsertionSortMax) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      // The comparison is strict, so equal keys are not moved past each other. The merge below
      // needs this stability to let the later pair win.
      if (!less(pairs[i], pairs[i - 1])) continue;
      auto moving = std::move(pairs[i]);
      std::size_t j = i;
      do {
        pairs[j] = std::move(pairs[j - 1]);
        --j;
      } while (j > 0 && less(moving, pairs[j - 1]));
      pairs[j] = std::move(moving);
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
  // kept is the write position, and the last key written sits just before it. For a:1, a:2, b:3
  // the second pair only replaces the value of the first, b moves to index 1, and the tail from
  // index 2 is erased.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (kept > 0 && pairs[kept - 1].first == pairs[i].first) {
      pairs[kept - 1].second = std::move(pairs[i].second);
    } else {
      // Skipping the case kept == i avoids moving a pair onto itself.
      if (kept != i) pairs[kept] = std::move(pairs[i]);
      ++kept;
    }
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept), pairs.end());
  return pairs;
}

std::optional<MemberPart> python_part(const Value& v) {
  auto k = value::python_scalar_key(v);
  if (!k) return std::nullopt;
  return MemberPart::scalar(std::move(*k));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity keys

ItemKey object_key_item_key(const value::ObjectKey& key, MemoTables& memo) {
  if (key.is_string()) return ItemKey(ItemKey::StrK{key.string_bytes()});
  return keyed(key.as_value(), memo, false).first;
}

// Collects two views of the elements: their identity keys, which become an unordered set, and
// their Python keys in order, which find an equal tuple seen earlier. (1, 2) and (2, 1) thus have
// different parts and separate ids, yet their key sets are equal.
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
        // After the first element without a Python key the tuple cannot be folded, so the
        // remaining elements are no longer asked for theirs. A list or frozenset element leads
        // here.
        ask = false;
      }
    }
  }
  KeySet set = into_key_set(std::move(keys));
  if (!ask)
    return {ItemKey(ItemKey::TupleK{std::make_shared<const KeySet>(std::move(set))}), std::nullopt};
  const std::uint64_t h = py_hash_key_hash(parts);
  if (auto found = memo.tuple_ids.find(parts, h)) {
    // The key of the first equal tuple is returned in place of the one just built: after (1, 2),
    // the tuple (1.0, 2.0) gets the key made from the integers, although 1 and 1.0 differ as
    // items.
    const TupleId t = *found;
    return {memo.tuple_keys[t], MemberPart::container(t)};
  }
  // tuple_keys is indexed by TupleId, so each new id needs exactly one push. Nested tuples have
  // finished their own insert and push by now, since the elements were keyed above.
  const TupleId t = memo.tuple_ids.insert_new(std::move(parts), h);
  ItemKey key(ItemKey::TupleK{std::make_shared<const KeySet>(std::move(set))});
  // The stored key and the returned one share a single KeySet, which lets later comparisons stop
  // at the equal pointers.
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
      // No Python key is requested here, because the key of a list or set is built from the
      // identity keys alone.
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
        // An opaque object is known by its class record's identity alone; its entries play no
        // part.
        return {ItemKey(ItemKey::OpaqueK{cls->identity.view()}), std::nullopt};
      }
      std::vector<std::pair<ItemKey, ItemKey>> pairs;
      pairs.reserve(obj.size());
      for (const auto& e : obj.entries()) {
        ItemKey k = object_key_item_key(e.key, memo);
        pairs.emplace_back(std::move(k), keyed(e.value, memo, false).first);
      }
      KeyMap map = into_key_map(std::move(pairs));
      // The display name becomes part of the key here, so such an object never equals a dict with
      // the same entries. Objects of the remaining class kinds are keyed as plain dicts.
      if (cls != nullptr && (cls->kind == ClassKind::Custom || cls->kind == ClassKind::Failed)) {
        return {ItemKey(ItemKey::ObjectK{cls->display_name.view(), std::move(map)}), std::nullopt};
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
// Set member digests

std::vector<RepId> child_reps(std::vector<DigestEntry>& stack, std::size_t n) {
  // Without this check the subtraction below would wrap around for an n larger than the stack.
  TELVA_CHECK(n <= stack.size(), "a digest node asking for more children than the stack holds");
  std::vector<RepId> reps;
  reps.reserve(n);
  for (std::size_t i = stack.size() - n; i < stack.size(); ++i) reps.push_back(stack[i].rep);
  stack.resize(stack.size() - n);
  return reps;
}

// Gives a tuple or frozenset its digest from its finished elements. If all of them have Python
// keys, the container is looked up by those and shares the digest of the first equal one;
// otherwise its content alone decides.
DigestEntry build_container(MemoTables& memo, std::span<const DigestEntry> elements,
                            bool frozenset) {
  std::vector<RepId> reps;
  reps.reserve(elements.size());
  bool all_parts = true;
  for (const auto& e : elements) {
    reps.push_back(e.rep);
    all_parts = all_parts && e.part.has_value();
  }
  // Moves reps out, so it may run only once per call; the return for missing parts keeps its two
  // uses apart.
  auto content_of = [&]() {
    if (!frozenset) return MemberContent::sequence(MemberContent::Kind::Tuple, std::move(reps));
    std::sort(reps.begin(), reps.end());
    reps.erase(std::unique(reps.begin(), reps.end()), reps.end());
    return MemberContent::sequence(MemberContent::Kind::FrozenSet, std::move(reps));
  };
  // Without a part of its own, this container also keeps a tuple or frozenset around it from being
  // folded.
  if (!all_parts) return DigestEntry{memo.content_rep(content_of()), std::nullopt};
  MemberHashKey key;
  key.frozenset = frozenset;
  key.parts.reserve(elements.size());
  for (const auto& e : elements) key.parts.push_back(*e.part);
  // Frozensets have no order, so their parts are sorted and merged to give equal ones the same
  // lookup key. Two different elements can share a part, as 1 and 1.0 do.
  if (frozenset) {
    std::sort(key.parts.begin(), key.parts.end());
    key.parts.erase(std::unique(key.parts.begin(), key.parts.end()), key.parts.end());
  }
  // Must follow the sorting and merging, since the hash covers the parts in their final order.
  key.seal();
  // A hit returns the digest of the first equal container, so (1, 2) and (1.0, 2.0) count as one
  // set member.
  if (auto found = memo.container_ids.find(key, key.cached_hash)) {
    return DigestEntry{memo.container_reps[*found], MemberPart::container(*found)};
  }
  const RepId r = memo.content_rep(content_of());
  // Read out before the key is moved away in the next call.
  const std::uint64_t h = key.cached_hash;
  const NodeId k = memo.container_ids.insert_new(std::move(key), h);
  // container_reps is indexed by the id just handed out, so this push must accompany every insert.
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

// Lists the nodes parent first, then handles them backwards so that children are finished before
// their parent. The work stack takes the last child first: for (1, 2) the visits are tuple, 2, 1,
// and the backward pass sees 1, 2, tuple. The digests of children therefore lie on the stack in
// input order, with no recursion over the nesting.
RepId digest_with(const Value& member, MemoTables& memo, DigestScratch& s) {
  s.work.clear();
  s.visits.clear();
  s.stack.clear();
  s.work.emplace_back(&member, false);
  while (!s.work.empty()) {
    // Copies the entry, so popping it on the next line leaves node and needs_part valid.
    const auto [node, needs_part] = s.work.back();
    s.work.pop_back();
    s.visits.push_back({node, needs_part});
    if (node->is_typed()) {
      const bool parts = node->kind() == ValueKind::Tuple || node->kind() == ValueKind::FrozenSet;
      for (const Value& c : node->items()) s.work.emplace_back(&c, parts);
    } else if (node->is_object()) {
      // Only the entry values become nodes. The keys are turned into ItemKeys when the object
      // itself is handled, which is why it takes exactly obj.size() digests off the stack.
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
        // The span points into the stack itself, so the container must be built before the stack
        // is shrunk or pushed to.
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
          // Entry and digest are paired by position, which holds because child_reps returns the
          // digests in entry order. The map is sorted only afterwards.
          pairs.emplace_back(object_key_item_key(e.key, memo), reps[i_entry++]);
        }
        auto map = into_key_map(std::move(pairs));
        s.stack.push_back({memo.content_rep(MemberContent::object(std::move(map))), {}});
        break;
      }
      default: {
        // The leaf digest is strict about type: 1 and 1.0 as direct members get different digests,
        // although (1,) and (1.0,) share one.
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
  // Every node replaces the entries of its children by one of its own, so the entry left at the
  // end belongs to the member.
  return s.stack.back().rep;
}

}  // namespace

// Digests from separate calls can be compared as long as they come from the same memo; the scratch
// buffers carry nothing over.
RepId set_member_digest(const Value& member, MemoTables& memo) {
  DigestScratch scratch;
  return digest_with(member, memo, scratch);
}

// Digests all members of both sides, then keeps those whose digest the other side lacks. If 1, 2
// and 3 have digests 0, 1 and 2, then {1, 2} against {2, 3} yields 1 on the left and 3 on the
// right. The returned pointers refer to the input spans, which must stay alive.
std::pair<std::vector<const Value*>, std::vector<const Value*>> set_difference(
    std::span<const Value> items1, std::span<const Value> items2, MemoTables& memo,
    telva_base::CancellationCheck& check) {
  DigestScratch scratch;
  std::vector<RepId> d1;
  std::vector<RepId> d2;
  d1.reserve(items1.size());
  d2.reserve(items2.size());
  // Every member brings at most one new digest of its own (a container's parts bring more, and
  // grow the table as they come).
  memo.content_ids.reserve(items1.size() + items2.size());
  std::pair<std::vector<const Value*>, std::vector<const Value*>> out;
  for (const Value& m : items1) {
    if (check.step()) return out;
    d1.push_back(digest_with(m, memo, scratch));
  }
  for (const Value& m : items2) {
    if (check.step()) return out;
    d2.push_back(digest_with(m, memo, scratch));
  }
  // Sorted copies make membership a binary search; a flag table sized by the run's digest count
  // would cost that count on every call, however small the sets.
  std::vector<RepId> s1 = d1;
  std::vector<RepId> s2 = d2;
  const auto stop = [&check] { return check.due(); };
  if (!telva_base::stoppable_sort(s1.begin(), s1.end(), std::less<>(), stop) ||
      !telva_base::stoppable_sort(s2.begin(), s2.end(), std::less<>(), stop)) {
    // A sort that was stopped may leave its range unsorted, and binary searches in it would give
    // wrong answers.
    return out;
  }
  for (std::size_t i = 0; i < items1.size(); ++i) {
    if (check.step()) return out;
    if (!std::binary_search(s2.begin(), s2.end(), d1[i])) out.first.push_back(&items1[i]);
  }
  for (std::size_t i = 0; i < items2.size(); ++i) {
    if (check.step()) return out;
    if (!std::binary_search(s1.begin(), s1.end(), d2[i])) out.second.push_back(&items2[i]);
  }
  return out;
}

}  // namespace telva_core::ignore_order::hash
