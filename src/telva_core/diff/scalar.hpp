// Leaf handlers: each turns one compared pair into at most one finding.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::scalar {

// Each handler records at the run's working path, the path of the pair at level `depth`.

// A values_changed finding unless the caller found the pair `equal`.
error::DiffResult<report::Report> scalar_diff(const run::DiffRun& run, bool equal,
                                              const value::Value& t1, const value::Value& t2,
                                              std::size_t depth);

// An integer against a float is a type change even when numerically equal.
error::DiffResult<report::Report> numeric_diff(const run::DiffRun& run, const value::Number& x,
                                               const value::Number& y, const value::Value& t1,
                                               const value::Value& t2, std::size_t depth);

// Integers by value across widths, floats by IEEE equality; an integer never equals a float. The
// value model defines it, because the ignore-order leaf count needs the same equality.
using value::numbers_equal;

error::DiffResult<report::Report> type_change_report(const run::DiffRun& run,
                                                     const value::Value& t1, const value::Value& t2,
                                                     std::size_t depth);

// The Python type name shown in type changes; a subclass or class name wins over the builtin one.
std::string effective_type_name(const value::Value& value);

// Both datetimes (of one class) compared by instant; a change shows the UTC-normalised values.
error::DiffResult<report::Report> datetime_diff(const run::DiffRun& run, const value::Value& t1,
                                                const value::Value& t2, std::size_t depth);

// Both datetimes as aware UTC values, or UtcOutOfRange at `path` when either leaves years 1-9999.
error::DiffResult<std::pair<datetime::DateTime, datetime::DateTime>> normalized_pair(
    const path::Path& path, const datetime::DateTime& t1, const datetime::DateTime& t2);

}  // namespace telva_core::diff::scalar
