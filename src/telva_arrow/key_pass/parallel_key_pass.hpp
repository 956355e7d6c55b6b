// The partitioned key pass: the left side hashed into P partitions by a pool, a key index built
// over them, the right side streamed once against the index (counting matches, capturing the
// rows of keys absent from the left, spilling the rows of changed keys), and every partition
// classified on a thread of its own. It yields the same classification as the single-threaded
// pass for any input and any thread count.
#pragma once

#include <optional>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/key_index.hpp"
#include "telva_arrow/key_pass/key_pass_result.hpp"
#include "telva_arrow/key_pass/right_fuse.hpp"
#include "telva_arrow/key_pass/run_records.hpp"
#include "telva_arrow/plan/diff_plan.hpp"

namespace telva_arrow::key_pass {

// One partition's classification from its left entries (sorted by key hash), their counters and
// the right pass's first-row map of the partition, all owned. Never fails; the result type fits
// the classifiers' join.
TableResult<Classified> classify_indexed(std::vector<KeyRowHash> entries, MatchCounters counters,
                                         FirstRowMap first_rows);

// The partitioned key pass over the left read-ahead (consumed) and the right one when the path
// choice made it, else the right input opened afresh. The result holds a RightCapture.
TableResult<PartitionedKeys> hash_parallel(PeekedSide left, std::optional<PeekedSide> right,
                                           const TableInput& right_input,
                                           const plan::DiffPlan& plan);

}  // namespace telva_arrow::key_pass
