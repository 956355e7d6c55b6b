// Entry-by-entry comparison of two dicts or two objects of one class.
#pragma once

#include <cstddef>

#include "telva_core/diff/run.hpp"
#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::object {

// Objects that share too few keys are reported as one changed value; otherwise entries are matched
// by key (non-string keys by Python equality) and compared one level down. `o1`'s class decides
// whether string keys are dict keys or attributes.
error::DiffResult<report::Report> object_diff(run::DiffRun& run, const value::Object& o1,
                                              const value::Object& o2, std::size_t depth);

}  // namespace telva_core::diff::object
