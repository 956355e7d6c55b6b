// Lists and tuples compared as collections: order and repetition of items do not count. Items are
// reduced to their distinct identities; of the identities found on one side only, removed and
// added items close enough to each other are paired and diffed in depth, the rest are reported as
// removed or added at the position of their first occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "telva_core/error.hpp"
#include "telva_core/ignore_order/matching_run.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

// The run's working path is that of the two sequences and is restored before every return;
// `depth` is the level of the two sequences.
error::DiffResult<report::Report> ignore_order_array_diff(MatchingRun& run,
                                                          std::span<const value::Value> t1,
                                                          std::span<const value::Value> t2,
                                                          std::size_t depth);

// Some items of a list, in the list's order, each with its position in the list.
struct ListItems {
  std::span<const value::Value> items;
  std::span<const std::uint64_t> positions;  // as many as items
};

// The report of `ignore_order_array_diff` on two whole lists, from only some of their items: the
// items left out hold `common` distinct identities, each found on both sides and in no item handed
// over. A caller that settles such items without building values for them hands over the rest;
// the identities left out are equal on both sides, so they count only towards the share of
// unmatched identities that decides whether items are paired.
error::DiffResult<report::Report> ignore_order_items_diff(MatchingRun& run, ListItems t1,
                                                          ListItems t2, std::size_t common,
                                                          std::size_t depth);

}  // namespace telva_core::ignore_order

namespace telva_core::report {

// Points the new_path of every values_changed and type_changes entry at position `index` of the
// list whose Index segment sits at `level`; an entry without new_path first gets a copy of its own
// path. Every new_path of the report must reach below `level`.
void retarget_new_paths(Report& report, std::size_t level, std::uint64_t index);

}  // namespace telva_core::report
