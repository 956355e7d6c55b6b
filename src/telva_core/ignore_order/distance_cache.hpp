// The run's cache of pair distances between list items: the key that stands for every value equal
// to a list item (found by its value_hash.hpp hash), and the open-addressing table of distances by
// pair of key ids. The memo's tables (memo_tables.hpp) hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::distance {

// A container list item, standing for every value equal to it (under Value::eq) in the run's
// distance cache. It borrows the item, which outlives the run's tables like every value keyed there
// (memo_tables.hpp): a copy would cost a whole subtree per list, and nested lists key every level.
// The structural hash is computed once, when the key is made.
class DistKey {
 public:
  DistKey(const value::Value& v, std::uint64_t hash) noexcept : value_(&v), hash_(hash) {}

  const value::Value& value() const noexcept { return *value_; }
  std::uint64_t hash() const noexcept { return hash_; }

  friend bool operator==(const DistKey& a, const DistKey& b) noexcept {
    return a.value().eq(b.value());
  }

 private:
  const value::Value* value_;
  std::uint64_t hash_;
};

// Distances by pair of run-local DistKey ids (removed item, added item), open addressing with no
// allocation per entry.
class DistanceCache {
 public:
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::optional<double> find(std::uint64_t removed, std::uint64_t added) const noexcept;
  // Replaces the distance when the pair is already there.
  void insert_or_assign(std::uint64_t removed, std::uint64_t added, double d);

 private:
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t pair;  // removed id in the high half, added id in the low half
    double distance;
  };
  static std::uint64_t pack(std::uint64_t removed, std::uint64_t added) noexcept {
    return (removed << 32) | added;
  }
  static std::size_t slot_of(std::uint64_t pair) noexcept {
    FxHasher h;
    h.write_u64(pair);
    return static_cast<std::size_t>(h.finish() ^ (h.finish() >> 29));
  }
  void grow();

  std::vector<Slot> slots_;  // size a power of two
  std::size_t count_ = 0;
};

}  // namespace telva_core::ignore_order::distance
