// The identity of a list item under ignore_order without its key: a hash of the item's `ItemKey`
// computed from the value itself, the equality of two items' keys decided from the values, and the
// distinct items of one list found through them.
//
// A list diff keys every item of both lists, and the items are mostly records: building each one's
// `ItemKey` (a sorted vector per dict and list, freed again) cost the list diff most of its time
// and held a few KiB per record at once. Hashing the value instead builds nothing; two items are
// compared only when their hashes agree, and then mostly by walking the two values side by side.
//
// `item_hash(v)` equals `key_hash(keyed(v))` for every value, so the two can stand in for each
// other: a value whose key is awkward to hash from the value (a dict with non-string keys) is
// hashed through its built key. Tuples are keyed on the way, exactly as `keyed` keys them and in
// the same order, because a tuple's key is that of the first Python-equal tuple the run registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/ignore_order/hash_keys.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::hash {

// The hash of a built key. Lists and sets hash the set of their elements' hashes, dicts and objects
// the sum of their entries' hashes, so that both can be computed from a value in any item order.
std::uint64_t key_hash(const ItemKey& key) noexcept;

// `key_hash(keyed(v, memo, false).first)`, registering the tuples inside `v` as `keyed` would.
// `scratch` is working room, reused from call to call.
std::uint64_t item_hash(const value::Value& v, MemoTables& memo,
                        std::vector<std::uint64_t>& scratch);

// Whether `a` and `b` have equal keys. Both must have been hashed with `item_hash` in this run
// (their tuples registered), so deciding registers nothing.
bool same_item(const value::Value& a, const value::Value& b, MemoTables& memo);

// The distinct identities of one list or tuple, in order of first appearance, each with the
// position and item of its first occurrence, and a hash index over them. Items are told apart by
// their keys, but no key is kept: an item is found by `item_hash` and confirmed by `same_item`
// (item_hash.hpp).
class HashedList {
 public:
  // Hashes the items in order, counting a step of `check` per item; once it says stop the list
  // holds only the items hashed until then. `positions`, when not empty, gives each item's
  // position in its list (the items are then some of the list's, in the list's order); otherwise
  // an item's position is its index.
  static HashedList build(std::span<const value::Value> items, MemoTables& memo,
                          telva_base::CancellationCheck& check,
                          std::span<const std::uint64_t> positions = {});

  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t hash(std::size_t i) const noexcept { return entries_[i].hash; }
  // First position and item of the i-th distinct identity.
  std::uint64_t position(std::size_t i) const noexcept { return entries_[i].position; }
  const value::Value& item(std::size_t i) const noexcept { return *entries_[i].item; }

  // Index of the identity of `item` (hashed with `item_hash` in this run) in this list; nothing
  // when absent.
  std::optional<std::size_t> find(const value::Value& item, std::uint64_t hash,
                                  MemoTables& memo) const;
  bool contains(const value::Value& item, std::uint64_t hash, MemoTables& memo) const {
    return find(item, hash, memo).has_value();
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t position;
    const value::Value* item;
  };
  std::vector<Entry> entries_;
  // Open addressing over entry indices plus one; 0 marks a free slot. Size is a power of two.
  std::vector<std::uint32_t> slots_;
};

}  // namespace telva_core::ignore_order::hash
