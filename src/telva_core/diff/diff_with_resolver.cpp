#include "telva_core/diff/diff_with_resolver.hpp"

#include <utility>

#include "telva_base/disposal.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"

namespace telva_core::diff {

error::DiffResult<report::Report> diff_with_resolver(const value::Value& t1, const value::Value& t2,
                                                     const options::DiffOptions& options,
                                                     options::Resolver resolver,
                                                     telva_base::Cancellation* cancellation) {
  ignore_order::IgnoreOrderMemo memo(std::move(resolver));
  telva_base::CancellationCheck check(cancellation);
  // Equal inputs are settled before any handler runs: no depth check, no resolver call.
  if (t1.eq(t2, check)) return report::Report{};
  if (check.stopped()) return telva_base::fail(error::cancelled());
  run::DiffRun run(options, memo, &check);
  error::DiffResult<report::Report> result = run.diff(t1, t2, 0);
  if (result.ok() && !check.stopped()) result->merge_mutual_add_removes(&check);
  // Parts that cannot fail (a distance whose nested diff was stopped, the joining of list items)
  // end early instead, so a result is complete only when the run was never told to stop.
  if (check.stopped()) {
    if (result.ok()) telva_base::dispose(check, std::move(*result));
    // The tables hold a digest or key of every member and item met (tens of millions of blocks
    // and pages between large sets); the resolver and its answers stay, being the caller's.
    telva_base::dispose(check, std::move(memo.tables));
    telva_base::dispose(check, std::move(memo.list_reports));
    return telva_base::fail(error::cancelled());
  }
  return result;
}

}  // namespace telva_core::diff
