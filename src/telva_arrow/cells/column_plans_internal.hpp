// The compare workers' test seam (column_plans.hpp).
#pragma once

#include <cstdint>

namespace telva_arrow::cells {

namespace internal {

// Test seam: a compare worker whose range holds the left changed row numbered `row` fails, with
// `Read` "injected compare failure" or, when `throws`, by throwing std::runtime_error. A negative
// row turns the seam off. Process-wide; tests only.
void fail_compare_at_row_for_test(std::int64_t row, bool throws = false);

}  // namespace internal
}  // namespace telva_arrow::cells
