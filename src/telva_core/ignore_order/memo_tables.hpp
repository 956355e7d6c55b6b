// The ignore-order tables one diff run shares between all its operations: pair distances, the
// canonical tuple keys and the set-member digests. They live in the run's memo and only grow.
//
// Lifetime rule: a NaN's Python key, and through it tuple ids and member digests, is the address
// of the value it came from. Every value keyed or digested through these tables must therefore
// outlive them; the engine keys only the run's inputs and the resolver answers the memo keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "telva_core/ignore_order/distance_cache.hpp"
#include "telva_core/ignore_order/hash_keys.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

// Hands out dense ids 0, 1, 2, ... to distinct keys in order of first insertion. Keys sit in one
// vector indexed by id under an open-addressing index whose slots carry the hashes: no allocation
// per key, and a probe touches a key only when the hashes agree.
template <class Key>
class InternTable {
 public:
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  const Key& key(std::uint64_t id) const noexcept { return keys_[id]; }

  std::optional<std::uint64_t> find(const Key& k, std::uint64_t h) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask; slots_[i].id != 0;
         i = (i + 1) & mask) {
      if (slots_[i].hash == h && keys_[slots_[i].id - 1] == k) return slots_[i].id - 1;
    }
    return std::nullopt;
  }

  // The id of the key with hash h for which pred holds.
  template <class Pred>
  std::optional<std::uint64_t> find_by(std::uint64_t h, Pred pred) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask; slots_[i].id != 0;
         i = (i + 1) & mask) {
      if (slots_[i].hash == h && pred(keys_[slots_[i].id - 1])) return slots_[i].id - 1;
    }
    return std::nullopt;
  }

  // The id of the key, inserting it with the next id when it is new.
  std::uint64_t intern(Key&& k, std::uint64_t h) {
    if (auto id = find(k, h)) return *id;
    return insert_new(std::move(k), h);
  }

  // Room for `more` keys beyond those held, made at once: growing a table of millions of keys
  // rehashes them all in one go, which a caller that looks for a stop between keys cannot split.
  void reserve(std::size_t more) {
    const std::size_t wanted = keys_.size() + more;
    keys_.reserve(wanted);
    std::size_t slots = slots_.empty() ? 16 : slots_.size();
    while (wanted * 2 > slots) slots *= 2;
    if (slots != slots_.size()) rehash(slots);
  }

  // The caller has checked that the key is absent.
  std::uint64_t insert_new(Key&& k, std::uint64_t h) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t id = keys_.size();
    keys_.push_back(std::move(k));
    place(Slot{h, id + 1});
    return id;
  }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint64_t id;  // id + 1; 0 marks a free slot
  };
  void place(Slot slot) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
  void rehash(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{0, 0});
    for (const Slot& s : old) {
      if (s.id != 0) place(s);
    }
  }

  std::vector<Key> keys_;
  std::vector<Slot> slots_;  // size a power of two
};

// Order never matters for these tables: ids are handed out in first-appearance order and the
// tables serve lookups only, so they are hash tables.
struct MemoTables {
  // Container list items seen by the pairing, one entry per distinct value (under Value::eq); the
  // id of an entry stands for the value in `distance_cache`.
  InternTable<distance::DistKey> dist_keys;
  // (removed item, added item) -> distance; the level the pair was met at is not part of the key.
  distance::DistanceCache distance_cache;
  // PyHashKey -> TupleId (the id is the key's index).
  InternTable<hash::PyHashKey> tuple_ids;
  // Canonical key of each class of Python-equal tuples: the key of its first registered tuple.
  std::vector<hash::ItemKey> tuple_keys;
  // MemberHashKey -> NodeId (the id is the key's index); `container_reps` holds each one's RepId.
  InternTable<hash::MemberHashKey> container_ids;
  std::vector<hash::RepId> container_reps;
  // MemberContent -> RepId (the id is the content's index).
  InternTable<hash::MemberContent> content_ids;
  bool use_distance_cache = true;

  // The digest of a member content; a new content gets the number of contents seen before it.
  hash::RepId content_rep(hash::MemberContent content);

  // The cache id of a value. A value holding a NaN is not equal to itself, so it could never be
  // found again: it gets no id, and no distance is ever cached for it.
  std::optional<std::uint64_t> dist_key_id(const value::Value& v);
  std::optional<double> cached_distance(std::uint64_t removed, std::uint64_t added) const {
    return distance_cache.find(removed, added);
  }
  void store_distance(std::uint64_t removed, std::uint64_t added, double d) {
    distance_cache.insert_or_assign(removed, added, d);
  }
};

}  // namespace telva_core::ignore_order
