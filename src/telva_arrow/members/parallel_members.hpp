// The row members of the partitioned path: rows_removed, rows_added, duplicate_keys and
// cells_changed built after the partitioned key pass, equal to the sequential path's at every
// thread count.
//
// The left input is read once more, in parallel but consumed in input order (left_reread.hpp):
// removed rows, the first left row of every duplicated key, and the changed rows, whose values go
// to spill partitions. The right input is not read again: its added rows and duplicate captures
// come from the candidates the key pass captured, its changed rows from the spill it wrote. Both
// spills then feed the partitioned cell diff (streaming_cells.hpp).
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "telva_arrow/base/error.hpp"
#include "telva_arrow/base/table_input.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/right_capture.hpp"
#include "telva_arrow/output/table_diff.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::members {

// The four members. `changed` holds the keys of `classified.changed`; `plan.threads()` is the run's
// thread count, which also sets the partition count (as the key pass did). The capture is
// consumed; on every path out its spill files and the left ones are closed. 2^32 changed keys or
// more is `TooManyChangedRows`, before any work.
TableResult<output::RowDiff> diff_members_parallel(const TableInput& left,
                                                   const plan::DiffPlan& plan,
                                                   const key_pass::Classified& classified,
                                                   const key_pass::KeySet& changed,
                                                   key_pass::RightCapture capture);

}  // namespace telva_arrow::members
