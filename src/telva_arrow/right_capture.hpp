// The right side's rows captured by the partitioned key pass: the candidate rows of added and
// duplicated keys and the spill of the changed rows, handed from that pass to the partitioned
// member path so that the right input is not read again.
//
// The partitioned key pass is not built yet, so nothing creates a RightCapture and every diff
// takes the sequential member path; the record is complete here only so that `KeyPassResult`
// can own one.
#pragma once

namespace telva_arrow::row_diff {

struct RightCapture {};

}  // namespace telva_arrow::row_diff
