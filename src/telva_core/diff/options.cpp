#include "telva_core/diff/options.hpp"

#include <utility>

#include "telva_core/diff/run.hpp"
#include "telva_core/ignore_order/memo.hpp"

namespace telva_core::diff::options {

error::DiffResult<report::Report> diff_with_resolver(const value::Value& t1, const value::Value& t2,
                                                     const DiffOptions& options,
                                                     Resolver resolver) {
  ignore_order::IgnoreOrderMemo memo(std::move(resolver));
  // Equal inputs are settled before any handler runs: no depth check, no resolver call.
  if (t1.eq(t2)) return report::Report{};
  run::DiffRun run(options, memo);
  error::DiffResult<report::Report> result = run.diff(t1, t2, 0);
  if (result.ok()) result->merge_mutual_add_removes();
  return result;
}

}  // namespace telva_core::diff::options
