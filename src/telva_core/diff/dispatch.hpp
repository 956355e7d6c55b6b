// The one recursive step of the value diff and the depth guard that bounds it.
//
// Every handler that descends into a container comes back through `diff_at` for each pair of
// children, one native call level per container level; `max_depth` bounds that recursion and also
// how deep a recorded value may reach, so that a run never goes past it.
#pragma once

#include <cstddef>
#include <span>

#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::dispatch {

// Native stack that one level of the diff's recursion may take, at most: the depth test measures
// what a level takes in every build, and a thread that runs a diff n levels deep needs n times
// this much.
inline constexpr std::size_t kStackBytesPerLevel = 16384;

// Compares one pair at the run's working path (restored before returning) and level `depth`. The
// report holds only the findings under this pair. Handlers reach it as `run.diff(t1, t2, depth)`.
error::DiffResult<report::Report> diff_at(run::DiffRun& run, const value::Value& t1,
                                          const value::Value& t2, std::size_t depth);

// A pair with an Object on at least one side that is not simply two plain or dict-subclass
// objects: identity short-cuts, on-demand resolution, then an entry-wise comparison or a type
// change.
error::DiffResult<report::Report> object_pair_diff(run::DiffRun& run, const value::Value& t1,
                                                   const value::Value& t2, std::size_t depth);

// Fails when `value`, recorded at level `depth`, would reach below max_depth. A large value is
// walked whole: with a `check` (declared with the run, where it defaults to none) each node counts
// a step, and once it says stop this fails with error::Cancelled.
error::DiffStatus check_value_depth(std::span<const path::PathSegment> path,
                                    const value::Value& value, std::size_t depth,
                                    std::size_t max_depth, telva_base::CancellationCheck* check);

// Fails when the entries of an object at level `depth`, recorded whole, would reach below
// max_depth. The error names the object's own path. The check counts as above.
error::DiffStatus check_map_depth(std::span<const path::PathSegment> path,
                                  std::span<const value::ObjectEntry> entries, std::size_t depth,
                                  std::size_t max_depth, telva_base::CancellationCheck* check);

// Whether some node of `value` lies more than `n` levels below it (dict keys do not count).
// Explicit stack: any depth.
bool deeper_than(const value::Value& value, std::size_t n);
// The same, counting a step of `check` per node; false once it says stop.
bool deeper_than(const value::Value& value, std::size_t n, telva_base::CancellationCheck& check);

}  // namespace telva_core::diff::dispatch
