// Front door of the value diff: one run compares two values under its options and, for objects
// that the caller did not convert up front, asks the caller's resolver for their values.
#pragma once

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff {

// Diffs t1 against t2. The inputs are only read; the resolver is consulted at most once per
// identity text and only for Opaque and Cycle objects that a comparison needs to look into.
// When `cancellation` (which may be null) says stop, the run stops within a few thousand steps
// and fails with error::Cancelled.
error::DiffResult<report::Report> diff_with_resolver(
    const value::Value& t1, const value::Value& t2, const options::DiffOptions& options,
    options::Resolver resolver = {}, telva_base::Cancellation* cancellation = nullptr);

}  // namespace telva_core::diff
