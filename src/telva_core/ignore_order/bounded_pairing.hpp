// The pairing's selection found without measuring every (added, removed) pair.
//
// The selection takes candidates in ascending distance (ties: later added item first, then later
// removed item) whenever both items are still free. So everything it does below a distance t
// depends only on the candidates below t, and every pair whose distance is below t has a bound
// below t. The search therefore runs in passes with rising thresholds t1 < t2 < ... up to 0.3:
// each pass bounds the pairs of the items still free, measures only those whose bound lies below
// its threshold, and runs the selection over the measured distances below it. Each threshold is
// chosen from a histogram of the bounds so that a pass measures about a budget of pairs; the
// budget doubles from pass to pass, so that few passes are needed even when the bounds are weak.
//
// This is exact only where distances depend on the two items alone (bounds::is_context_free):
// then neither skipping a measurement, nor measuring on another thread with a memo of its own, nor
// leaving the run's distance cache alone can change any outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "telva_core/ignore_order/matching_run.hpp"
#include "telva_core/ignore_order/pair_bounds.hpp"

namespace telva_core::ignore_order::pairing {

// For every added item of `profiles`, the index of its partner among the removed items, as the
// exhaustive search selects them, for a list at level `depth`. Distances are measured on up to
// `threads` threads (the run's own included; 0 means as many as the process may use, up to
// kMaxPairingThreads); items more than a few levels deep are measured on the run's own thread,
// whose stack is sized for any depth.
std::vector<std::optional<std::uint32_t>> bounded_select(MatchingRun& run,
                                                         const bounds::PairProfiles& profiles,
                                                         std::size_t depth, std::size_t threads);

}  // namespace telva_core::ignore_order::pairing
