// Float columns brought to one comparable form before a column-wise comparison: the equality
// kernels compare bit patterns, while the hash treats every NaN as one value and -0.0 as 0.0.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::cells {

// The column cast to Float64 (exactly, for Float16 and Float32), every NaN with the bits
// 0x7FF8000000000000 and every -0.0 as +0.0, with the cast column's validity. A cast failure is
// `Read`.
TableResult<std::shared_ptr<arrow::Array>> canonical_floats(
    const std::shared_ptr<arrow::Array>& column);

}  // namespace telva_arrow::cells
