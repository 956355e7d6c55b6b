// The reports of ignore-order list diffs that ran as leaf counts, kept until the pair is diffed
// again.
//
// Measuring a pair of lists diffs them in a nested run; when the pair is then chosen, the same two
// lists are diffed again one level down, and in nested lists every level repeats the whole chain
// below it (cubic in the depth). The second diff of the same two lists with the same room below
// max_depth finds the same report relative to the lists' own path: every distance it needs is in
// the run's distance cache by then, or depends on the two items alone; every tuple key and member
// digest is registered and every resolver answer cached. So the report is kept relative and
// handed to the next diff of the pair under its path. Failures are never kept (their texts name
// the run's own path and max_depth).
//
// A kept report is handed out once and then dropped: a measured pair is diffed again at most once
// when it is chosen, and in nested lists each level's report is taken back before the level above
// keeps its own. So what is kept at once stays small however deep the nesting goes, and the bound
// below only matters for pairs measured but never chosen. (Were reports kept for the whole run
// instead, nested lists whose replayed paths add up past the bound would diff every level above it
// afresh, each diff repeating the chain below it.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

// Two item sequences by address (the run's values outlive it) and the levels left below them.
struct ListPairKey {
  const value::Value* t1;
  std::size_t n1;
  const value::Value* t2;
  std::size_t n2;
  std::size_t room;

  friend bool operator==(const ListPairKey&, const ListPairKey&) = default;
};

class ListReportMemo {
 public:
  // Nodes kept at once at most (path segments, and values by their rough length): past it,
  // reports are not kept (a replay only saves time), so the memo stays within a few tens of MiB
  // whatever the reports hold.
  static constexpr std::size_t kMaxKeptNodes = std::size_t{1} << 20;

  // The kept report of the pair under `prefix`, which the memo then forgets; or nothing.
  std::optional<report::Report> take(const ListPairKey& key,
                                     std::span<const path::PathSegment> prefix);
  // Keeps a copy of `found` with its first `strip` path segments (the lists' own path) removed.
  void keep(const ListPairKey& key, const report::Report& found, std::size_t strip);

 private:
  struct KeyHash {
    std::size_t operator()(const ListPairKey& k) const noexcept;
  };
  struct Kept {
    report::Report report;
    std::size_t nodes;
  };
  std::unordered_map<ListPairKey, Kept, KeyHash> reports_;
  std::size_t kept_nodes_ = 0;
};

// A copy of `r` whose every path (and new_path) has its first `strip` segments replaced by
// `prefix`.
report::Report rebased_copy(const report::Report& r, std::span<const path::PathSegment> prefix,
                            std::size_t strip);

}  // namespace telva_core::ignore_order
