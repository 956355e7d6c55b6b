// The partitioned cell diff: the cells_changed member when the key pass ran partitioned. Both
// sides' changed rows arrive in spill partitions (their value columns in a spool file per
// partition, their key hashes in memory); the partitions are diffed one after another, so only
// one partition's rows are held at a time. Within a partition every left row is paired with the
// right row of its key hash and compare workers take contiguous ranges of the left rows
// (column_plans.hpp). Each partition's records are kept in compact columns (32-bit rows and
// ordinals, a change byte, the old and new texts in one arena per partition); after the last
// partition one sort of 32-bit positions brings them into the total order of cell_records.hpp and
// each output column is gathered once.
//
// The batch equals the sequential cell diff's for the same inputs, at every thread and partition
// count: the records are the same, `row` is the left changed row's index in left input order on
// both paths, and the order is total.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/plan/diff_plan.hpp"
#include "telva_arrow/spool/partition_spill.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::cells {

// Every batch of a finished spill file, in stream order. A malformed stream is `Read`.
TableResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_partition_batches(
    const spool::SpoolFile& file);

// The cells_changed batch from both sides' spills (consumed: every spill file is closed before it
// returns, on every path). `plan.threads()` bounds the compare workers of a partition.
TableResult<std::shared_ptr<arrow::RecordBatch>> diff_cells_streaming(const plan::DiffPlan& plan,
                                                                      spool::LeftSpill left,
                                                                      spool::SideSpill right);

}  // namespace telva_arrow::cells
