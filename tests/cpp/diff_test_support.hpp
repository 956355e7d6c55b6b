// Runs the value diff in tests and states its outcome as text: the report's lines (see
// report_lines.hpp) or one line for an error ("MaxDepth root['a'] 0", "UtcOutOfRange root[0]",
// "Cancelled").
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "report_lines.hpp"
#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/value/value.hpp"

namespace varnel_test {

inline std::string error_line(const telva_core::error::Error& e) {
  if (const auto* m = e.as_max_depth()) {
    return "MaxDepth " + m->path + " " + std::to_string(m->max_depth);
  }
  if (e.is_cancelled()) return "Cancelled";
  return "UtcOutOfRange " + e.path();
}

// A whole diff run of t1 against t2 under `options`.
inline std::vector<std::string> diff_lines(const telva_core::value::Value& t1,
                                           const telva_core::value::Value& t2,
                                           const telva_core::diff::options::DiffOptions& options,
                                           telva_core::diff::options::Resolver resolver = {}) {
  auto result = telva_core::diff::diff_with_resolver(t1, t2, options, std::move(resolver));
  if (!result.ok()) return {error_line(result.error())};
  return report_lines(*result);
}

// The same in order, under `max_depth`.
inline std::vector<std::string> diff_lines(
    const telva_core::value::Value& t1, const telva_core::value::Value& t2,
    std::size_t max_depth = telva_core::diff::options::DEFAULT_MAX_DEPTH,
    telva_core::diff::options::Resolver resolver = {}) {
  return diff_lines(t1, t2, telva_core::diff::options::DiffOptions{max_depth, false},
                    std::move(resolver));
}

// One handler called on the root pair of a fresh run under `options`, its report before the
// run's end-of-run rewrite; a failure is one line "error <path>". The handler must leave the
// run's working path empty again.
template <class Handler>
std::vector<std::string> handler_lines(const telva_core::diff::options::DiffOptions& options,
                                       Handler&& handler) {
  telva_core::ignore_order::IgnoreOrderMemo memo;
  telva_core::diff::run::DiffRun run(options, memo);
  auto result = std::forward<Handler>(handler)(run);
  EXPECT_TRUE(run.path().empty());
  if (!result.ok()) return {"error " + result.error().path()};
  return report_lines(*result);
}

}  // namespace varnel_test
