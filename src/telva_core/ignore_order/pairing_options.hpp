// How the ignore-order list diff searches for close (removed, added) pairs. Internal: callers of
// the engine never set it; the differential tests run the bounded search against the exhaustive
// one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telva_core::ignore_order {

struct PairingOptions {
  enum class Search : std::uint8_t {
    // The bounded search where it applies and pays off, the exhaustive one elsewhere.
    Auto,
    // Every (added, removed) pair measured in order through the run's distance cache.
    Exhaustive,
    // The bounded search wherever it applies, however small the lists, with helper threads for
    // any amount of work when `threads` allows more than one.
    Bounded,
  };
  Search search = Search::Auto;
  // Threads that measure pairs, the run's own thread included; 0 means as many as the process may
  // use, up to kMaxPairingThreads.
  std::size_t threads = 0;
  // Pairs the bounded search aims to measure in its first pass (doubling from pass to pass); 0
  // means a budget in proportion to the lists. Tests make it small to force many passes.
  std::size_t pass_budget = 0;
  // Whether a list pair diffed again with the same room below it replays the report kept from its
  // first diff as a leaf count (ListReportMemo); tests turn it off to diff every pair afresh.
  bool replay_reports = true;
};

inline constexpr std::size_t kMaxPairingThreads = 8;

}  // namespace telva_core::ignore_order
