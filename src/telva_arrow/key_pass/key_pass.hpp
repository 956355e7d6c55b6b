// The key pass: every row of both inputs hashed under the plan's key, and every distinct key
// classified as added, removed, changed, unchanged or duplicated.
//
// The pass chooses its path from a bounded read-ahead. With fewer than two threads no input is
// read ahead and both sides are hashed on the calling thread. Otherwise the left input is read
// ahead, and the right one only when the left ended within the limits; a read-ahead that does not
// end is where the partitioned pass (parallel_key_pass.hpp) takes over, and inputs that both end
// within it stay single-threaded. Batches read ahead are handed to the chosen pass with the
// reader positioned after them, so no batch is read twice. The classification is the same on both
// paths; only speed and memory differ, and the result's form tells the driver which member path
// follows.
#pragma once

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/key_pass/key_pass_result.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::key_pass {

// Runs the key pass over both inputs. A reader error is `Read`; each input is opened once.
TableResult<KeyPassResult> run_key_pass(const TableInput& left, const TableInput& right,
                                        const plan::DiffPlan& plan);

}  // namespace telva_arrow::key_pass
