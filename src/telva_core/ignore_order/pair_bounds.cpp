/*
 * Condenses list items into small profiles, so that a pair's distance can be bounded by comparing
 * integers instead of walking both values. The constructor profiles the removed items, then the
 * added ones, into shared arrays, and numbers the top-level keys only afterwards, since ids must
 * agree across both sides. A bound is then measured outright for a scalar, counted from slots for
 * equal shapes, merged from keys for different ones, or 0 where nothing is known.
 */
#include "telva_core/ignore_order/pair_bounds.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "telva_base/stoppable_sort.hpp"
#include "telva_core/ignore_order/distance.hpp"
#include "telva_core/ignore_order/distance_keys.hpp"
#include "telva_core/ignore_order/distance_sizes.hpp"
#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/ignore_order/value_hash.hpp"

namespace telva_core::ignore_order::bounds {

using value::ClassKind;
using value::Object;
using value::Value;
using value::ValueKind;

namespace {

bool has_children(const Value& v) noexcept {
  if (v.is_typed()) return !v.items().empty();
  if (v.is_object()) return !v.as_object().empty();
  return false;
}

// No class record and string keys only: compared key by key by the leaf count, with no identity
// short-cut and no resolver (string keys sort first, so the last entry tells).
bool is_plain_dict(const Value& v) noexcept {
  if (!v.is_object()) return false;
  const Object& obj = v.as_object();
  return obj.object_class() == nullptr && (obj.empty() || obj.entries().back().key.is_string());
}

void append_count(std::string& out, std::size_t n) {
  // Seven bits per byte, low bits first, the high bit set while more follow: 300 becomes AC 02.
  // Even 0 writes one byte, so a reader can tell where each count ends.
  do {
    out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
}

}  // namespace

bool is_context_free(const Value& root) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value& v = *stack.back();
    stack.pop_back();
    switch (v.kind()) {
      case ValueKind::Tuple:
      case ValueKind::FrozenSet:
        return false;
      case ValueKind::List:
      case ValueKind::Set:
        for (const Value& item : v.items()) {
          if (item.is_container()) stack.push_back(&item);
        }
        break;
      case ValueKind::Object: {
        const Object& obj = v.as_object();
        if (const value::ObjectClass* cls = obj.object_class()) {
          if (cls->kind == ClassKind::Opaque || cls->kind == ClassKind::Cycle) return false;
        }
        for (const value::ObjectEntry& e : obj.entries()) {
          // Scalar keys are pushed too and fall to the default case; a tuple key must be seen, as
          // it makes the value depend on context.
          if (!e.key.is_string()) stack.push_back(&e.key.as_value());
          if (e.value.is_container()) stack.push_back(&e.value);
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

std::size_t height(const Value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [v, level] = stack.back();
    stack.pop_back();
    // An empty container adds no level: [[1], []] has height 2, reached through the 1.
    if (!has_children(*v)) continue;
    deepest = std::max(deepest, level + 1);
    if (v->is_typed()) {
      for (const Value& item : v->items()) stack.emplace_back(&item, level + 1);
    } else {
      for (const value::ObjectEntry& e : v->as_object().entries()) {
        stack.emplace_back(&e.value, level + 1);
      }
    }
  }
  return deepest;
}

namespace {

// Two scalars that the leaf count finds unchanged (no leaf) hash alike.
std::uint64_t scalar_hash(const Value& v) noexcept {
  // Unequal hashes therefore prove a leaf, while a collision merely hides one and leaves the bound
  // lower.
  FxHasher h;
  hash_scalar(h, v);
  return h.finish();
}

}  // namespace

PairProfiles::PairProfiles(std::span<const Value* const> removed,
                           std::span<const Value* const> added,
                           telva_base::CancellationCheck& check) {
  profile_side(removed, removed_, check);
  profile_side(added, added_, check);
  // Top-level keys get dense ids in byte order, so that two dicts' keys merge as integers.
  std::vector<std::string_view> distinct = key_texts_;
  // Equal texts are interchangeable here: only their bytes are looked at.
  if (check.stopped() ||
      !telva_base::stoppable_sort(distinct.begin(), distinct.end(), std::less<>(),
                                  [&check] { return check.due(); })) {
    return;
  }
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // key_texts_ runs parallel to keys_. A removed dict with keys a, b and an added one with b, c
  // give the texts a, b, b, c and so the ids 0, 1, 1, 2.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (check.step()) return;
    keys_[i].key = static_cast<std::uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), key_texts_[i]) - distinct.begin());
  }
  key_texts_ = {};
  shapes_ = {};
}

void PairProfiles::profile_side(std::span<const Value* const> items, std::vector<Profile>& out,
                                telva_base::CancellationCheck& check) {
  std::string signature;
  struct Frame {
    const Object* obj;
    std::size_t next;
  };
  std::vector<Frame> stack;
  out.reserve(items.size());
  for (const Value* item : items) {
    if (check.step()) return;
    Profile p;
    p.value = item;
    p.rough = distance::rough_length(*item);
    p.height = static_cast<std::uint32_t>(std::min<std::size_t>(height(*item), UINT32_MAX));
    p.container = item->is_container();
    if (is_plain_dict(*item)) {
      const Object& top = item->as_object();
      p.dict_item_length = distance::item_length(*item);
      p.keys_begin = static_cast<std::uint32_t>(keys_.size());
      for (const value::ObjectEntry& e : top.entries()) {
        const bool scalar = !e.value.is_container();
        keys_.push_back(
            TopKey{0, scalar, scalar ? scalar_hash(e.value) : 0, distance::item_length(e.value)});
        key_texts_.push_back(e.key.string_bytes());
      }
      p.keys_end = static_cast<std::uint32_t>(keys_.size());

      // The shape: every key at every plain-dict level and what each value is, in entry order;
      // each scalar's hash goes to the slots in that order.
      signature.clear();
      p.slots_begin = static_cast<std::uint32_t>(slots_.size());
      // {"a": 1, "b": [2]} is written as D 2, 1 a S, 1 b C, with one slot for the 1. The counts
      // and key lengths keep different layouts from yielding the same text, whatever bytes the
      // keys hold.
      signature.push_back('D');
      append_count(signature, top.size());
      stack.push_back(Frame{&top, 0});
      while (!stack.empty()) {
        Frame& f = stack.back();
        const auto entries = f.obj->entries();
        if (f.next == entries.size()) {
          stack.pop_back();
          continue;
        }
        // The index moves on before the push below, which may reallocate the stack and leave f
        // dangling; the parent later resumes at the following entry.
        const value::ObjectEntry& e = entries[f.next++];
        const std::string_view key = e.key.string_bytes();
        append_count(signature, key.size());
        signature.append(key);
        if (is_plain_dict(e.value)) {
          signature.push_back('D');
          append_count(signature, e.value.as_object().size());
          stack.push_back(Frame{&e.value.as_object(), 0});
        } else if (e.value.is_container()) {
          // Containers other than plain dicts are not looked into and get no slot, so differences
          // inside them go uncounted and the bound stays low.
          signature.push_back('C');
        } else {
          signature.push_back('S');
          slots_.push_back(scalar_hash(e.value));
        }
      }
      p.slots_end = static_cast<std::uint32_t>(slots_.size());
      // The size is read before the insertion, so the first shape gets 1 and 0 stays free for
      // items without one; a known signature returns its earlier id.
      const auto [it, fresh] =
          shapes_.try_emplace(signature, static_cast<std::uint32_t>(shapes_.size() + 1));
      p.shape = it->second;
    }
    out.push_back(p);
  }
}

std::size_t PairProfiles::mismatched_slots(const Profile& r, const Profile& a) const noexcept {
  const std::uint64_t* x = slots_.data() + r.slots_begin;
  const std::uint64_t* y = slots_.data() + a.slots_begin;
  // Equal shapes have equally many slots in the same order, so one length serves both: {"a": 1,
  // "b": 2} against {"a": 1, "b": 3} gives 1.
  const std::size_t n = r.slots_end - r.slots_begin;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ += x[i] != y[i] ? 1 : 0;
  return differ;
}

std::size_t PairProfiles::top_level_leaves(const Profile& r, const Profile& a,
                                           bool& exact) const noexcept {
  const TopKey* x = keys_.data() + r.keys_begin;
  const TopKey* x_end = keys_.data() + r.keys_end;
  const TopKey* y = keys_.data() + a.keys_begin;
  const TopKey* y_end = keys_.data() + a.keys_end;
  std::size_t common = 0;
  std::size_t leaves = 0;
  // The merge relies on both runs having ascending ids. With 0, 1 against 1, 2, key 0 adds its
  // weight, key 1 is common, and key 2 is added by the last loop.
  while (x != x_end && y != y_end) {
    if (x->key == y->key) {
      ++common;
      if (x->scalar && y->scalar && x->hash != y->hash) ++leaves;
      ++x;
      ++y;
    } else if (x->key < y->key) {
      leaves += (x++)->item_length;
    } else {
      leaves += (y++)->item_length;
    }
  }
  for (; x != x_end; ++x) leaves += x->item_length;
  for (; y != y_end; ++y) leaves += y->item_length;
  const std::size_t n1 = r.keys_end - r.keys_begin;
  const std::size_t n2 = a.keys_end - a.keys_begin;
  // The second number is the union: two keys a side with one in common make 2 + 2 - 1 = 3.
  const distance::KeyOverlap overlap{common, n1 + n2 - common};
  if (overlap.below_threshold()) {
    // The rule replaces the whole comparison, so the leaves summed above are dropped.
    exact = true;
    return a.dict_item_length;
  }
  return leaves;
}

Bound PairProfiles::bound(std::size_t r, std::size_t a, MatchingRun& run, std::size_t depth,
                          bool measure_scalars) const {
  const Profile& old_p = removed_[r];
  const Profile& new_p = added_[a];
  if (!old_p.container || !new_p.container) {
    // Zero rules no pair out, and exact being false says that the distance is still to be
    // measured.
    if (!measure_scalars) return Bound{0.0, false};
    return Bound{distance::measured_distance(run, *old_p.value, *new_p.value, depth, old_p.rough,
                                             new_p.rough),
                 true};
  }
  if (old_p.shape == 0 || new_p.shape == 0) return Bound{0.0, false};
  bool exact = false;
  // Equal shapes leave exact false, since containers without slots may hide further leaves; only
  // the key-overlap rule sets it here.
  const std::size_t leaves = old_p.shape == new_p.shape ? mismatched_slots(old_p, new_p)
                                                        : top_level_leaves(old_p, new_p, exact);
  return Bound{distance::leaves_distance(leaves, old_p.rough, new_p.rough), exact};
}

}  // namespace telva_core::ignore_order::bounds
