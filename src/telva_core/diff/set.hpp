// Set and frozenset diff: members present on one side only, told apart by the run's member
// digests, recorded as set_item_removed / set_item_added under a path segment made from the member.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::set {

// `depth` is the level of the two sets; their members lie one level below.
error::DiffResult<report::Report> set_diff(run::DiffRun& run, std::span<const value::Value> items1,
                                           std::span<const value::Value> items2, std::size_t depth);

// Records one member found on one side only, after checking its depth at `depth` + 1.
error::DiffStatus insert_set_finding(report::Report& report, run::DiffRun& run,
                                     const value::Value& member, std::size_t depth, bool added);

// The text of a member's path segment: strings quoted but not escaped (a lone surrogate written
// as \uxxxx), dates and times as Python's str(), everything else as its repr.
std::string set_member_text(const value::Value& member);

}  // namespace telva_core::diff::set
