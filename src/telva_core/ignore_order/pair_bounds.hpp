// Lower bounds of pair distances, cheap enough to take for every (removed, added) pair of a long
// list, so that the pairing measures only the pairs whose bound does not rule them out.
//
// A bound is exact arithmetic on facts that hold of every pair: the distance of two containers is
// their changed leaves over the sum of their rough lengths (both known per item), and the changed
// leaves of two plain dicts are at least the leaves that visibly differ:
// - dicts of one shape (the same keys at every dict level) are compared key by key at every such
//   level, and a scalar slot whose two values differ under the leaf count's own equality adds at
//   least one leaf; slots holding anything else add at least none;
// - dicts with different top-level keys either fall under the key-overlap rule, whose leaf count
//   is the new dict's weight alone (an exact distance), or are compared key by key, where every
//   key on one side only adds its value's weight and every shared key of differing scalars at
//   least one leaf.
// Pairs involving a scalar are measured outright: their leaf count costs no recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/ignore_order/matching_run.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::bounds {

// Whether the distance between this value and another such value depends on the two values alone:
// no tuple or frozenset (whose keys and digests depend on the Python-equal tuples met earlier in
// the run) and no Opaque or Cycle token (answered by the resolver) anywhere inside, dict keys
// included. Such distances may be measured in any order, on any thread, with a memo of their own,
// or not at all, and reused at any level: no other outcome can differ.
bool is_context_free(const value::Value& v);

// Levels below the value: 0 for a scalar or an empty container (explicit stack).
std::size_t height(const value::Value& v);

// A distance bound: `exact` when it is the distance itself.
struct Bound {
  double value;
  bool exact;
};

// The per-item facts behind the bounds for the removed and the added items of one list diff. The
// items must outlive it.
class PairProfiles {
 public:
  // Profiles the items, counting a step of `check` per item; once it says stop the profiles are
  // incomplete and must not be searched.
  PairProfiles(std::span<const value::Value* const> removed,
               std::span<const value::Value* const> added, telva_base::CancellationCheck& check);

  std::size_t removed_count() const noexcept { return removed_.size(); }
  std::size_t added_count() const noexcept { return added_.size(); }
  const value::Value& removed(std::size_t r) const noexcept { return *removed_[r].value; }
  const value::Value& added(std::size_t a) const noexcept { return *added_[a].value; }
  std::size_t removed_rough(std::size_t r) const noexcept { return removed_[r].rough; }
  std::size_t added_rough(std::size_t a) const noexcept { return added_[a].rough; }
  // Whether measuring the pair recurses no deeper than `levels` container levels.
  bool shallow(std::size_t r, std::size_t a, std::size_t levels) const noexcept {
    return removed_[r].height <= levels && added_[a].height <= levels;
  }

  // A bound of the distance of (removed r, added a) in a list at level `depth`. `run` measures the
  // pairs that involve a scalar; when `measure_scalars` is false (the pair may recurse deeper than
  // the calling thread allows) such a pair gets the bound 0 instead.
  Bound bound(std::size_t r, std::size_t a, MatchingRun& run, std::size_t depth,
              bool measure_scalars) const;

 private:
  struct Profile {
    const value::Value* value = nullptr;
    std::size_t rough = 0;
    std::uint32_t height = 0;
    bool container = false;
    // Plain dicts (no class record, string keys only) only; 0 for anything else.
    std::uint32_t shape = 0;
    std::uint32_t slots_begin = 0;  // into slots_, one hash per scalar slot of the shape
    std::uint32_t slots_end = 0;
    std::uint32_t keys_begin = 0;  // into keys_, the top-level entries in key order
    std::uint32_t keys_end = 0;
    std::size_t dict_item_length = 0;  // the weight the key-overlap rule gives the dict
  };
  // One top-level entry of a plain dict.
  struct TopKey {
    std::uint32_t key;        // dense id, in the byte order of the keys
    bool scalar;              // the value is a scalar
    std::uint64_t hash;       // scalar_hash of a scalar value
    std::size_t item_length;  // distance::item_length of the value
  };

  void profile_side(std::span<const value::Value* const> items, std::vector<Profile>& out,
                    telva_base::CancellationCheck& check);
  std::size_t mismatched_slots(const Profile& r, const Profile& a) const noexcept;
  // The leaves bound of two plain dicts of different shapes, or the exact leaf count when the
  // key-overlap rule applies (then `exact` is set).
  std::size_t top_level_leaves(const Profile& r, const Profile& a, bool& exact) const noexcept;

  std::vector<Profile> removed_;
  std::vector<Profile> added_;
  std::vector<std::uint64_t> slots_;
  std::vector<TopKey> keys_;
  // While profiling only: the text of each entry of keys_, and the shapes met so far (ids from 1).
  std::vector<std::string_view> key_texts_;
  std::unordered_map<std::string, std::uint32_t> shapes_;
};

}  // namespace telva_core::ignore_order::bounds
