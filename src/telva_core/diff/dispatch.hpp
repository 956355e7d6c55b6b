// The one recursive step of the value diff and the depth guard that bounds it.
//
// Every handler that descends into a container comes back through `diff_at` for each pair of
// children, one native call level per container level; `max_depth` bounds that recursion and also
// how deep a recorded value may reach, so that a run never goes past it.
#pragma once

#include <cstddef>
#include <span>

#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order {
class IgnoreOrderMemo;
}  // namespace telva_core::ignore_order

namespace telva_core::diff::dispatch {

// Compares one pair at `path` (the run's working path, restored before returning) and level
// `depth`. The report holds only the findings under this pair.
error::DiffResult<report::Report> diff_at(path::Path& path, const value::Value& t1,
                                          const value::Value& t2, std::size_t depth,
                                          const options::DiffOptions& options,
                                          ignore_order::IgnoreOrderMemo& memo);

// A pair with an Object on at least one side that is not simply two plain or dict-subclass
// objects: identity short-cuts, on-demand resolution, then an entry-wise comparison or a type
// change.
error::DiffResult<report::Report> object_pair_diff(path::Path& path, const value::Value& t1,
                                                   const value::Value& t2, std::size_t depth,
                                                   const options::DiffOptions& options,
                                                   ignore_order::IgnoreOrderMemo& memo);

// Fails exactly when depth > max_depth: a pair at level max_depth is still compared.
error::DiffStatus check_traversal_depth(std::span<const path::PathSegment> path, std::size_t depth,
                                        std::size_t max_depth);

// Fails when `value`, recorded at level `depth`, would reach below max_depth.
error::DiffStatus check_value_depth(std::span<const path::PathSegment> path,
                                    const value::Value& value, std::size_t depth,
                                    std::size_t max_depth);

// Fails when the entries of an object at level `depth`, recorded whole, would reach below
// max_depth. The error names the object's own path.
error::DiffStatus check_map_depth(std::span<const path::PathSegment> path,
                                  std::span<const value::ObjectEntry> entries, std::size_t depth,
                                  std::size_t max_depth);

// Whether some node of `value` lies more than `n` levels below it (dict keys do not count).
// Explicit stack: any depth.
bool deeper_than(const value::Value& value, std::size_t n);

}  // namespace telva_core::diff::dispatch
