/*
 * Decides from key counts alone whether pairing runs, and matches the candidates greedily: after
 * one sort, a candidate is taken if both its items are still free.
 */
#include "telva_core/ignore_order/pairing.hpp"

#include <algorithm>

namespace telva_core::ignore_order::pairing {

bool pairing_allowed(std::size_t added, std::size_t removed, std::size_t keys1,
                     std::size_t keys2) noexcept {
  const double unmatched = static_cast<double>(added + removed);
  // With 5 keys a side, 7 unmatched give 7/11, about 0.64, and pass, while 8 give about 0.73 and
  // fail; the 1 avoids dividing by zero.
  const double all = static_cast<double>(keys1 + keys2 + 1);
  return unmatched / all <= kMaxUnmatchedShare;
}

std::vector<std::optional<std::uint32_t>> CandidateList::select(std::size_t added_count,
                                                                std::size_t removed_count) && {
  std::sort(candidates_.begin(), candidates_.end(), visits_before);
  std::vector<std::optional<std::uint32_t>> partner(added_count);
  std::vector<bool> removed_used(removed_count, false);
  const std::span<const Candidate> all(candidates_);
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t end = i + 1;
    while (end < all.size() && all[end].distance == all[i].distance &&
           all[end].added == all[i].added) {
      ++end;
    }
    const AddedCandidates group{all[i].distance, all[i].added, all.subspan(i, end - i)};
    i = end;
    // Groups come by rising distance, so a partner set earlier is at least as close and stays.
    if (partner[group.added]) continue;
    for (const Candidate& c : group.removed) {
      if (removed_used[c.removed]) continue;
      removed_used[c.removed] = true;
      partner[group.added] = c.removed;
      break;
    }
  }
  return partner;
}

}  // namespace telva_core::ignore_order::pairing
