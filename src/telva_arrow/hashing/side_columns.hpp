// One side's column positions: the plain position lists the hashing kernels take, a view of the
// diff's plan (`telva_arrow/plan/diff_plan.hpp`). Immutable once built and read concurrently by
// pool threads.
#pragma once

#include <cstddef>
#include <vector>

namespace telva_arrow::hashing {

// Zero-based indexes into one side's schema.
struct SideColumns {
  // One per key name, in key order.
  std::vector<std::size_t> key_positions;
  // One per compared value column, in the order of the value-column list (sorted by name).
  std::vector<std::size_t> value_positions;
};

}  // namespace telva_arrow::hashing
