/*
 * Runs the ignore-order comparison at level 0 over the items handed in, with a memo and a
 * cancellation check that last for this one call, then joins the findings and lets a stop override
 * whatever came back.
 */
#include "telva_core/diff/list_items.hpp"

#include <utility>

#include "telva_base/check.hpp"
#include "telva_base/disposal.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"

namespace telva_core::diff::list_items {

error::DiffResult<report::Report> diff_list_items(ignore_order::ListItems t1,
                                                  ignore_order::ListItems t2, std::size_t common,
                                                  const options::DiffOptions& options,
                                                  telva_base::Cancellation* cancellation) {
  TELVA_DCHECK(options.ignore_order, "a list items run without ignore_order");
  ignore_order::IgnoreOrderMemo memo;
  telva_base::CancellationCheck check(cancellation);
  run::DiffRun run(options, memo, &check);
  error::DiffResult<report::Report> result =
      ignore_order::ignore_order_items_diff(run, t1, t2, common, 0);
  // The join takes the check too and may itself be cut short, so the check is read again below.
  if (result.ok() && !check.stopped()) result->merge_mutual_add_removes(&check);
  // Parts that cannot fail end early instead, so a result is complete only when the run was never
  // told to stop.
  if (check.stopped()) {
    // Cancellation also replaces an error result, which holds no report to dispose of.
    if (result.ok()) telva_base::dispose(check, std::move(*result));
    return telva_base::fail(error::cancelled());
  }
  return result;
}

}  // namespace telva_core::diff::list_items
