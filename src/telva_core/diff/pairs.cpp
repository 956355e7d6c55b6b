#include "telva_core/diff/pairs.hpp"

#include <utility>
#include <vector>

#include "telva_base/disposal.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"

namespace telva_core::diff::pairs {

error::DiffResult<report::Report> diff_pairs(const PathTree& paths, std::span<const PairAt> pairs,
                                             const options::DiffOptions& options,
                                             telva_base::Cancellation* cancellation) {
  ignore_order::IgnoreOrderMemo memo;
  telva_base::CancellationCheck check(cancellation);
  run::DiffRun run(options, memo, &check);
  report::Report acc;
  std::vector<PathTree::Node> trail;
  for (const PairAt& pair : pairs) {
    paths.move_to(pair.path, run.path(), trail);
    error::DiffResult<report::Report> found = run.diff(pair.t1, pair.t2, pair.depth);
    // A part that cannot fail ends early instead, so only an unstopped run is complete. What the
    // stopped run found so far, millions of entries perhaps, is freed away from the stop.
    if (check.stopped()) {
      telva_base::dispose(check, std::move(acc));
      return telva_base::fail(error::cancelled());
    }
    if (!found.ok()) return found;
    if (!found->empty()) acc.merge(std::move(*found), &check);
  }
  run.path().clear();
  acc.merge_mutual_add_removes(&check);
  if (check.stopped()) {
    telva_base::dispose(check, std::move(acc));
    return telva_base::fail(error::cancelled());
  }
  return acc;
}

}  // namespace telva_core::diff::pairs
