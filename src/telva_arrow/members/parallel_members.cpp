/*
 * Builds the removed, added and duplicate-key members and the spill of the left changed rows from
 * keys that are already classified. The left re-read runs first and fills the removed rows, the
 * duplicate captures and the spill. The right candidates follow, because they need the keys that
 * the re-read left in pending. The duplicate captures of both sides are joined last.
 */
#include "telva_arrow/members/parallel_members.hpp"

#include <arrow/type.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/key_pass/parallel_hashing.hpp"
#include "telva_arrow/members/left_reread.hpp"
#include "telva_arrow/members/right_candidates.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/spool/partition_spill.hpp"

namespace telva_arrow::members {

TableResult<PartitionedMembers> diff_members_parallel(const TableInput& left,
                                                      const plan::DiffPlan& plan,
                                                      const key_pass::Classified& classified,
                                                      const key_pass::KeySet& changed,
                                                      std::vector<key_pass::Candidate> candidates) {
  const std::shared_ptr<arrow::Schema>& left_schema = plan.left_schema();
  const hashing::SideColumns& left_columns = plan.columns(Side::Left);
  // Left changed rows are indexed by u32.
  if (changed.size() > std::uint64_t{std::numeric_limits<std::uint32_t>::max()}) {
    // A count of 2^32 - 1 still passes, giving indices up to 2^32 - 2. The index check inside the
    // re-read relies on this limit.
    return telva_base::fail(TableDiffError::too_many_changed_rows(changed.size()));
  }
  const auto key_only = key_only_schema(plan.duplicate_keys_schema()->fields());
  const auto left_spill_schema =
      spool::spill_schema(left_schema->fields(), left_columns.value_positions);
  // Fields follow key order, not column order: key positions 3 and 0 give field 3, then field 0.
  arrow::FieldVector key_fields;
  key_fields.reserve(left_columns.key_positions.size());
  for (const std::size_t p : left_columns.key_positions) {
    key_fields.push_back(left_schema->field(static_cast<int>(p)));
  }
  const auto left_key_schema = arrow::schema(std::move(key_fields));
  // The sink, row_indices and the re-read's inputs must all use this one count; reread_left checks
  // that they agree.
  const std::uint32_t partitions = key_pass::partition_count(plan.threads());

  // Starts with every duplicated key and loses each one whose first left row is captured. What
  // remains after the re-read are the keys for which the left gave no row.
  key_pass::KeySet pending;
  pending.reserve(classified.duplicates.size());
  for (const auto& entry : classified.duplicates) pending.insert(entry.first);

  TELVA_ASSIGN_OR_RETURN(spool::SpillSink sink,
                         spool::SpillSink::open(partitions, left_spill_schema));
  LeftRereadOutputs out;
  out.pending = &pending;
  out.sink = &sink;
  out.row_indices.resize(partitions);
  // Holds references to these locals and parameters, so they must outlive the re-read.
  const LeftRereadInputs in{left,    plan,     partitions,        classified,
                            changed, key_only, left_spill_schema, left_key_schema};
  TELVA_RETURN_NOT_OK(reread_left(in, out));

  TELVA_ASSIGN_OR_RETURN(auto rows_removed,
                         common::concat_or_empty(left_schema, out.removed_batches));
  out.removed_batches.clear();
  // Finishing consumes the sink, so this has to wait until the re-read has written its last batch.
  TELVA_ASSIGN_OR_RETURN(spool::SideSpill left_side, std::move(sink).finish());
  TELVA_ASSIGN_OR_RETURN(auto key_batch, common::concat_or_empty(left_key_schema, out.key_batches));
  out.key_batches.clear();
  spool::LeftSpill left_spill{std::move(left_side), std::move(out.row_indices),
                              std::move(key_batch)};

  TELVA_ASSIGN_OR_RETURN(MaterializedCandidates right,
                         materialize_candidates(std::move(candidates), plan.key_types(), key_only,
                                                plan.right_schema(), classified.added, pending));
  TELVA_ASSIGN_OR_RETURN(
      auto duplicate_keys,
      build_duplicate_keys(plan.duplicate_keys_schema(), std::move(out.duplicates),
                           std::move(right.duplicates), classified.duplicates));
  return PartitionedMembers{
      RowMembers{std::move(rows_removed), std::move(right.rows_added), std::move(duplicate_keys)},
      std::move(left_spill)};
}

}  // namespace telva_arrow::members
