// Null view slots made harmless for Arrow's casts of views.
//
// A null slot of a string or binary view array may hold any bytes: Arrow's full validation accepts
// them, and the intake's checks read only the views of valid slots. Arrow C++'s cast of views to
// offset strings sizes its output by the sizes of every view, null slots included, and copies the
// valid ones: a negative size in a null slot makes it write past what it allocated, and large
// ones make it allocate what no value holds. Every cast of an array holding views goes through
// `cast_from_views`, which empties them first.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>

namespace telva_arrow::common {

// Arrow's safe cast of `array`, which holds views, to `to` (its offset counterpart), run serially,
// on `array` with the empty view in every null slot of each view node, at any depth under structs,
// lists, large lists, fixed-size lists and maps (what the cast rewrites). Only a view node with a
// null slot that holds anything else is copied first (its views, and its validity bitmap when it
// does not start at a byte boundary).
arrow::Result<std::shared_ptr<arrow::Array>> cast_from_views(
    const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& to);

}  // namespace telva_arrow::common
