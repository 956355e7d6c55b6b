// Greedy pairing of removed and added list items by distance, smallest distance first.
//
// Candidates are kept as one flat array of (distance, added, removed) triples rather than nested
// maps, so the quadratic candidate search allocates nothing per pair. Sorting the triples by
// ascending distance, then descending added index, then descending removed index yields exactly
// the visiting order of the selection: at each distance the added item that occurs later in t2
// chooses first, and among its candidates the removed item that occurs later in t1 is offered
// first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telva_core::ignore_order::pairing {

// A pair distance as the pairing keeps it: same when the bit patterns are equal, ordered by the
// IEEE total order.
class Distance {
 public:
  explicit Distance(double d) noexcept : bits_(std::bit_cast<std::uint64_t>(d)) {}
  double value() const noexcept { return std::bit_cast<double>(bits_); }
  std::uint64_t bits() const noexcept { return bits_; }
  // Unsigned key whose order is the IEEE total order of the doubles.
  std::uint64_t order_key() const noexcept {
    return (bits_ >> 63) != 0 ? ~bits_ : bits_ | (std::uint64_t{1} << 63);
  }
  friend bool operator==(Distance a, Distance b) noexcept { return a.bits_ == b.bits_; }
  friend auto operator<=>(Distance a, Distance b) noexcept {
    return a.order_key() <=> b.order_key();
  }

 private:
  std::uint64_t bits_;
};

// Removed items at or above this distance are never candidates.
inline constexpr double kMaxPairDistance = 0.3;
// Above this share of unmatched distinct items no distance is computed at all.
inline constexpr double kMaxUnmatchedShare = 0.7;

// Whether pairing runs for these counts of added, removed and distinct keys on both sides.
bool pairing_allowed(std::size_t added, std::size_t removed, std::size_t keys1,
                     std::size_t keys2) noexcept;

struct Candidate {
  Distance distance;
  std::uint32_t added;    // index into the added keys (t2 key order)
  std::uint32_t removed;  // index into the removed keys (t1 key order)
};

// The order in which the selection visits candidates: ascending distance, then the added item
// later in t2 first, then the removed item later in t1 first. Taking each candidate in this order
// whose two items are both still free is the selection.
inline bool visits_before(const Candidate& a, const Candidate& b) noexcept {
  const auto ka = a.distance.order_key();
  const auto kb = b.distance.order_key();
  if (ka != kb) return ka < kb;
  if (a.added != b.added) return a.added > b.added;
  return a.removed > b.removed;
}

// The candidates of one added key at one distance: its removed keys in t1 key order.
struct AddedCandidates {
  Distance distance;
  std::uint32_t added;
  std::span<const Candidate> removed;  // in descending removed index, the order they are offered
};

class CandidateList {
 public:
  void reserve(std::size_t n) { candidates_.reserve(n); }
  // Records a pair when its distance is below kMaxPairDistance.
  void offer(double d, std::uint32_t added, std::uint32_t removed) {
    if (d < kMaxPairDistance) candidates_.push_back(Candidate{Distance(d), added, removed});
  }
  std::size_t size() const noexcept { return candidates_.size(); }

  // The selection: for every added key, the index of its partner among the removed keys.
  std::vector<std::optional<std::uint32_t>> select(std::size_t added_count,
                                                   std::size_t removed_count) &&;

 private:
  std::vector<Candidate> candidates_;
};

}  // namespace telva_core::ignore_order::pairing
