// Set and frozenset diff: members present on one side only, told apart by the run's member
// digests, recorded as set_item_removed / set_item_added under a path segment made from the member.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/result.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order {
class IgnoreOrderMemo;
}  // namespace telva_core::ignore_order

namespace telva_core::diff::set {

// `depth` is the level of the two sets; their members lie one level below.
Result<report::Report, error::Error> set_diff(report::Path& path,
                                              std::span<const value::Value> items1,
                                              std::span<const value::Value> items2,
                                              std::size_t depth, std::size_t max_depth,
                                              ignore_order::IgnoreOrderMemo& memo);

// Records one member found on one side only, after checking its depth at `depth` + 1.
Status<error::Error> insert_set_finding(report::Report& report, report::Path& path,
                                        const value::Value& member, std::size_t depth,
                                        std::size_t max_depth, bool added);

// The text of a member's path segment: strings quoted but not escaped (a lone surrogate written
// as \uxxxx), dates and times as Python's str(), everything else as its repr.
std::string set_member_text(const value::Value& member);

}  // namespace telva_core::diff::set
