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
#include <unordered_map>
#include <utility>
#include <vector>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/ignore_order/hash.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order::distance {

// A shared copy of a container list item, one component of a distance-cache key. Equality is
// Value::eq; the structural hash is computed once, when the key is made.
class DistKey {
 public:
  explicit DistKey(const value::Value& v);

  const value::Value& value() const noexcept { return *data_->value; }
  std::uint64_t hash() const noexcept { return data_->hash; }
  // Value::eq is not reflexive for values holding a NaN; such keys can never be found again, so
  // no cache entry is stored under them.
  bool reflexive() const noexcept { return data_->reflexive; }

  friend bool operator==(const DistKey& a, const DistKey& b) noexcept {
    return a.data_ == b.data_ || a.value().eq(b.value());
  }

 private:
  struct Data {
    std::unique_ptr<value::Value> value;
    std::uint64_t hash;
    bool reflexive;
  };
  std::shared_ptr<const Data> data_;
};

// Structural FxHasher hash of a value, consistent with Value::eq (explicit stack).
std::uint64_t value_hash(const value::Value& v);

struct DistPairHash {
  std::size_t operator()(const std::pair<DistKey, DistKey>& p) const noexcept {
    FxHasher h;
    h.write_u64(p.first.hash());
    h.write_u64(p.second.hash());
    return static_cast<std::size_t>(h.finish());
  }
};

using DistanceCache = std::unordered_map<std::pair<DistKey, DistKey>, double, DistPairHash>;

}  // namespace telva_core::ignore_order::distance

namespace telva_core::ignore_order {

struct PyHashKeyHash {
  std::size_t operator()(const hash::PyHashKey& k) const noexcept;
};
struct MemberHashKeyHash {
  std::size_t operator()(const hash::MemberHashKey& k) const noexcept {
    FxHasher h;
    k.hash(h);
    return static_cast<std::size_t>(h.finish());
  }
};

// Order never matters for these tables: ids are handed out in first-appearance order and the
// tables serve lookups only, so they are hash maps.
struct MemoTables {
  // (removed item, added item) -> distance; the level the pair was met at is not part of the key.
  distance::DistanceCache distance_cache;
  std::unordered_map<hash::PyHashKey, hash::TupleId, PyHashKeyHash> tuple_ids;
  // Canonical key of each class of Python-equal tuples: the key of its first registered tuple.
  std::vector<hash::ItemKey> tuple_keys;
  std::unordered_map<hash::MemberHashKey, std::pair<hash::NodeId, hash::RepId>, MemberHashKeyHash>
      container_ids;
  std::unordered_map<hash::MemberContent, hash::RepId, hash::MemberContentHash> content_ids;
  bool use_distance_cache = true;

  // The digest of a member content; a new content gets the number of contents seen before it.
  hash::RepId content_rep(hash::MemberContent content);

  // Distance-cache access that never stores under a key that is not equal to itself.
  std::optional<double> cached_distance(const distance::DistKey& removed,
                                        const distance::DistKey& added) const;
  void store_distance(const distance::DistKey& removed, const distance::DistKey& added,
                      double d);
};

}  // namespace telva_core::ignore_order
