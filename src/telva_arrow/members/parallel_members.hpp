// The row members of the partitioned path: rows_removed, rows_added and duplicate_keys built after
// the partitioned key pass, equal to the sequential path's at every thread count.
//
// The left input is read once more, in parallel but consumed in input order (left_reread.hpp):
// removed rows, the first left row of every duplicated key, and the changed rows, whose values go
// to spill partitions. The right input is not read again: its added rows and duplicate captures
// come from the candidates the key pass captured. The left spill, with the right one the key pass
// wrote, then feeds the partitioned cell diff.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/right_capture.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/plan/diff_plan.hpp"
#include "telva_arrow/spool/partition_spill.hpp"

namespace telva_arrow::members {

// The members of the partitioned path, and the left changed rows the cell diff needs.
struct PartitionedMembers {
  RowMembers rows;
  spool::LeftSpill left_spill;
};

// rows_removed, rows_added and duplicate_keys, and the left spill of the changed rows. `changed`
// holds the keys of `classified.changed`; `plan.threads()` is the run's thread count, which also
// sets the partition count (as the key pass did). The candidates are the right rows the key pass
// captured, consumed; on every path out the left spill files are closed. 2^32 changed keys or
// more is `TooManyChangedRows`, before any work.
TableResult<PartitionedMembers> diff_members_parallel(const TableInput& left,
                                                      const plan::DiffPlan& plan,
                                                      const key_pass::Classified& classified,
                                                      const key_pass::KeySet& changed,
                                                      std::vector<key_pass::Candidate> candidates);

}  // namespace telva_arrow::members
