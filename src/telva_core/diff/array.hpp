// Lists and tuples compared item by item: aligned by longest matching runs when every item is a
// scalar, position by position otherwise, or as collections when order is ignored.
#pragma once

#include <cstddef>
#include <span>

#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::array {

// `depth` is the level of the two sequences; the working path is theirs and has its entry length
// again on every return.
error::DiffResult<report::Report> array_diff(run::DiffRun& run, std::span<const value::Value> t1,
                                             std::span<const value::Value> t2, std::size_t depth);

// Items at equal positions compared pairwise; the longer side's tail is added or removed.
error::DiffResult<report::Report> positional_array_diff(run::DiffRun& run,
                                                        std::span<const value::Value> t1,
                                                        std::span<const value::Value> t2,
                                                        std::size_t depth);

}  // namespace telva_core::diff::array
