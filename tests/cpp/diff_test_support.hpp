// Runs the value diff in tests and states its outcome as text: the report's lines (see
// report_lines.hpp) or one line for an error ("MaxDepth root['a'] 0", "UtcOutOfRange root[0]").
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "report_lines.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/value.hpp"

namespace varnel_test {

inline std::string error_line(const telva_core::error::Error& e) {
  if (const auto* m = e.as_max_depth()) {
    return "MaxDepth " + m->path + " " + std::to_string(m->max_depth);
  }
  return "UtcOutOfRange " + e.path();
}

inline std::vector<std::string> diff_lines(
    const telva_core::value::Value& t1, const telva_core::value::Value& t2,
    std::size_t max_depth = telva_core::diff::options::DEFAULT_MAX_DEPTH,
    telva_core::diff::options::Resolver resolver = {}) {
  auto result = telva_core::diff::options::diff_with_resolver(
      t1, t2, telva_core::diff::options::DiffOptions{max_depth, false}, std::move(resolver));
  if (!result.ok()) return {error_line(result.error())};
  return report_lines(*result);
}

}  // namespace varnel_test
