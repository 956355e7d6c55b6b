/*
 * Puts the captured right batches back into input order, then walks them once. Each candidate is
 * used twice: its projected key columns supply the first rows of keys still pending, and its live
 * rows are filtered down to those of added keys. Because a key leaves the pending set when it is
 * captured, the sort has to come before the walk.
 */
#include "telva_arrow/members/right_candidates.hpp"

#include <algorithm>
#include <numeric>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/row_selection.hpp"

namespace telva_arrow::members {

TableResult<MaterializedCandidates> materialize_candidates(
    std::vector<key_pass::Candidate> candidates,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
    const std::shared_ptr<arrow::Schema>& key_only_schema,
    const std::shared_ptr<arrow::Schema>& right_schema, const key_pass::KeySet& added,
    key_pass::KeySet& pending) {
  // Batches do not overlap and each yields at most one candidate: first rows are distinct, and
  // this order is right input order.
  std::sort(candidates.begin(), candidates.end(),
            [](const key_pass::Candidate& a, const key_pass::Candidate& b) {
              return a.first_row < b.first_row;
            });
  // `projected` holds exactly the key columns, in key order.
  hashing::SideColumns projected_columns;
  // With three key types the positions become 0, 1, 2, which dup_key_batch then uses to index the
  // projected columns.
  projected_columns.key_positions.resize(key_types.size());
  std::iota(projected_columns.key_positions.begin(), projected_columns.key_positions.end(), 0);
  const KeyCaptureSide side{projected_columns, key_types, key_only_schema};

  MaterializedCandidates out;
  common::BatchList added_batches;
  for (key_pass::Candidate& candidate : candidates) {
    std::vector<bool> captured;
    for (std::size_t i = 0; i < candidate.keys.size(); ++i) {
      const auto pending_key = pending.find(candidate.keys[i]);
      if (pending_key == pending.end()) continue;
      // Erasing at once keeps a later row with the same key, in this batch or a following one,
      // from being captured again.
      pending.erase(pending_key);
      if (captured.empty()) captured.resize(candidate.keys.size(), false);
      captured[i] = true;
      out.duplicates.keys.push_back(candidate.keys[i]);
    }
    if (!captured.empty()) {
      TELVA_ASSIGN_OR_RETURN(const auto mask, common::mask_array(captured));
      TELVA_ASSIGN_OR_RETURN(auto keys, dup_key_batch(candidate.projected->columns(), side, *mask));
      out.duplicates.batches.push_back(std::move(keys));
    }
    // Row j of the live batch has its key at index rows[j] of the candidate's keys. With rows {1,
    // 4}, live row 1 is tested through keys[4].
    std::vector<bool> is_added(candidate.rows.size());
    for (std::size_t j = 0; j < candidate.rows.size(); ++j) {
      is_added[j] = added.contains(candidate.keys[candidate.rows[j]]);
    }
    TELVA_RETURN_NOT_OK(common::push_filtered(candidate.live, is_added, added_batches));
    candidate = key_pass::Candidate{};  // its batches are no longer needed
  }
  TELVA_ASSIGN_OR_RETURN(out.rows_added, common::concat_or_empty(right_schema, added_batches));
  return out;
}

}  // namespace telva_arrow::members
