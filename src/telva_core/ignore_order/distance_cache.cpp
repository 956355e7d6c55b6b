/*
 * Maps a (removed, added) id pair to its distance in one flat table with linear probing. The table
 * size is a power of two, so a mask replaces the modulo, and at least half the slots stay free,
 * which guarantees that each probe loop ends.
 */
#include "telva_core/ignore_order/distance_cache.hpp"

#include <vector>

namespace telva_core::ignore_order::distance {

std::optional<double> DistanceCache::find(std::uint64_t removed,
                                          std::uint64_t added) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t pair = pack(removed, added);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(pair) & mask; slots_[i].pair != kFree; i = (i + 1) & mask) {
    if (slots_[i].pair == pair) return slots_[i].distance;
  }
  return std::nullopt;
}

void DistanceCache::insert_or_assign(std::uint64_t removed, std::uint64_t added, double d) {
  // Ids are dense per run and two of them share one word; past four billion distinct items the
  // cache simply stops growing.
  constexpr std::uint64_t kIdLimit = 0xffffffffULL;
  if (removed >= kIdLimit || added >= kIdLimit) return;
  // Growing comes before the mask is taken, as it changes the size. The 33rd entry turns 64 slots
  // into 128, and an empty table gets its first 64.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t pair = pack(removed, added);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(pair) & mask;
  while (slots_[i].pair != kFree && slots_[i].pair != pair) i = (i + 1) & mask;
  if (slots_[i].pair == kFree) ++count_;
  slots_[i] = Slot{pair, d};
}

void DistanceCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{kFree, 0.0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.pair == kFree) continue;
    // Positions depend on the mask, so each entry is probed afresh; stored pairs are distinct, so
    // only a free slot is sought.
    std::size_t i = slot_of(s.pair) & mask;
    while (slots_[i].pair != kFree) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace telva_core::ignore_order::distance
