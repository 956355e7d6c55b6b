// A diff run over chosen pairs instead of two whole inputs.
//
// A caller that has already settled which parts of two inputs are equal hands over only the pairs
// that are not, each with the path and level at which a run over the whole inputs would meet it.
// The run diffs each pair there and merges the findings as the whole run would have, so the report
// is the whole run's exactly when the pairs are the ones that run reaches and finds changes under.
#pragma once

#include <cstddef>
#include <span>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/path_tree.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::pairs {

// One pair that differs, at its place in the whole inputs. No pair's path may be a prefix of
// another's: the subtrees of two pairs never overlap.
struct PairAt {
  PathTree::Node path = PathTree::kRoot;  // in the tree handed over with the pairs
  std::size_t depth = 0;                  // level of the pair; the roots are level 0
  value::Value t1;
  value::Value t2;
};

// One run (one memo, no resolver) over the pairs in the order given, their paths in `paths`; the
// list items of the merged findings are joined at the end as after a whole run. Pairs in document
// order spell out each segment of their paths once. The first error ends the run; a
// `cancellation` (which may be null) that says stop ends it with error::Cancelled.
error::DiffResult<report::Report> diff_pairs(const PathTree& paths, std::span<const PairAt> pairs,
                                             const options::DiffOptions& options,
                                             telva_base::Cancellation* cancellation = nullptr);

}  // namespace telva_core::diff::pairs
