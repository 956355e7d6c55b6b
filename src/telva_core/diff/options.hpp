// Front door of the value diff: one run compares two values under its options and, for objects
// that the caller did not convert up front, asks the caller's resolver for their values.
#pragma once

#include <cstddef>

#include "telva_base/cancellation.hpp"
#include "telva_core/error.hpp"
#include "telva_core/ignore_order/pairing_options.hpp"
#include "telva_core/ignore_order/resolution.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

namespace telva_core::diff::options {

// The max_depth the binding uses when the caller gives none.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 512;

struct DiffOptions {
  // Deepest level that may be traversed; the root is level 0.
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
  // Compare lists and tuples without regard to order or repetition.
  bool ignore_order = false;
  // Internal: how the ignore-order pairing searches for close pairs (tests pin it; the result is
  // the same either way).
  ignore_order::PairingOptions pairing = {};
};

// The resolver and its answers, defined beside the memo that consults them
// (ignore_order/resolution.hpp).
using Resolution = ignore_order::Resolution;
using Resolver = ignore_order::Resolver;

// Diffs t1 against t2. The inputs are only read; the resolver is consulted at most once per
// identity text and only for Opaque and Cycle objects that a comparison needs to look into.
// When `cancellation` (which may be null) says stop, the run stops within a few thousand steps
// and fails with error::Cancelled.
error::DiffResult<report::Report> diff_with_resolver(
    const value::Value& t1, const value::Value& t2, const DiffOptions& options,
    Resolver resolver = {}, telva_base::Cancellation* cancellation = nullptr);

}  // namespace telva_core::diff::options
