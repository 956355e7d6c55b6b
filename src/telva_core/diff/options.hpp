// The options of one value diff run, and the resolver through which the run asks the caller for
// the values of objects it did not convert up front.
#pragma once

#include <cstddef>

#include "telva_core/ignore_order/pairing_options.hpp"
#include "telva_core/ignore_order/resolution.hpp"
#include "telva_core/value/value.hpp"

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

}  // namespace telva_core::diff::options
