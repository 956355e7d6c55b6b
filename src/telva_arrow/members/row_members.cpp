/*
 * Builds the removed, added and duplicate-key batches by streaming each input once, hashing the
 * keys of every batch and filtering rows with boolean masks. The left and right reads share one
 * pending set of duplicated keys: the left read claims its first rows, and what remains is left
 * for the right read. Captured key rows and their hashes travel as parallel lists, which are
 * finally joined with the per-side counts. The left side must therefore run first, and batches and
 * hashes must be appended in the same order.
 */
#include "telva_arrow/members/row_members.hpp"

#include <arrow/array.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <limits>
#include <utility>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/key_filter.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::members {
namespace {

TableResult<std::shared_ptr<arrow::Array>> int64_counts(const std::vector<std::int64_t>& values) {
  arrow::Int64Builder builder;
  TELVA_RETURN_NOT_OK(from_arrow(builder.AppendValues(values)));
  std::shared_ptr<arrow::Array> out;
  TELVA_RETURN_NOT_OK(from_arrow(builder.Finish(&out)));
  return out;
}

// Clamps before the cast, so a count of 2^63 becomes 2^63 - 1 instead of a negative number.
std::int64_t saturated(std::uint64_t count) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count > max ? max : count);
}

}  // namespace

// The two count fields are the last ones, so four fields give a key-only schema of the first two.
// The check must come first, because stepping back two from the end of a shorter list is
// undefined.
std::shared_ptr<arrow::Schema> key_only_schema(const arrow::FieldVector& dup_key_fields) {
  TELVA_CHECK(dup_key_fields.size() >= 2, "a duplicate_keys schema with its two count fields");
  return arrow::schema(arrow::FieldVector(dup_key_fields.begin(), dup_key_fields.end() - 2));
}

// Works one key column at a time: decode, keep the masked rows, then cast if the type still
// differs. Filtering before the cast means that a value in an unselected row can't make the cast
// fail.
TableResult<std::shared_ptr<arrow::RecordBatch>> dup_key_batch(const arrow::ArrayVector& columns,
                                                               const KeyCaptureSide& side,
                                                               const arrow::BooleanArray& mask) {
  arrow::ArrayVector keys;
  keys.reserve(side.key_types.size());
  for (std::size_t k = 0; k < side.key_types.size(); ++k) {
    TELVA_CHECK(k < side.columns.key_positions.size(), "a key position per key type");
    // The output follows key order, not the order of the source columns: positions {2, 0} put
    // source column 2 first and column 0 second.
    const std::size_t position = side.columns.key_positions[k];
    TELVA_CHECK(position < columns.size(), "key position inside the batch");
    TELVA_ASSIGN_OR_RETURN(auto values, hashing::decoded(columns[position]));
    TELVA_ASSIGN_OR_RETURN(values, common::filter_array(values, mask));
    // Two inputs may store a key in different types, but their captures are later concatenated
    // under one schema, so both are brought to the key type here. The safe cast returns an error
    // where a value would overflow or be truncated.
    if (!values->type()->Equals(*side.key_types[k])) {
      TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
      TELVA_ASSIGN_OR_RETURN(values,
                             from_arrow(arrow::compute::Cast(*values, side.key_types[k],
                                                             arrow::compute::CastOptions::Safe(),
                                                             common::serial_exec_context())));
    }
    keys.push_back(std::move(values));
  }
  TELVA_ASSIGN_OR_RETURN(
      auto batch, common::assemble_batch(side.key_only_schema, mask.true_count(), std::move(keys)));
  return common::unshared_batch(std::move(batch));
}

// Makes both selections in a single pass over the input. The member mask may keep many rows of one
// key, while the capture mask keeps a key's first row only. Keys found here are gone from the
// caller's pending set afterwards, which is how a following call knows what is still missing.
TableResult<MaterializeOut> materialize_side(const TableInput& input,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const MemberSide& side,
                                             const key_pass::KeySet& members,
                                             key_pass::KeySet& pending) {
  TELVA_ASSIGN_OR_RETURN(auto reader, input.open());
  MaterializeOut out;
  common::BatchList member_batches;
  const KeyCaptureSide capture_side{side.columns, side.key_types, side.key_only_schema};
  std::vector<bool> member_mask;
  std::vector<bool> capture_mask;
  const key_pass::KeyFilter member_filter(members);
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    TELVA_RETURN_NOT_OK(from_arrow(reader->ReadNext(&batch)));
    // A null batch marks the end of the stream; a batch with zero rows does not end the loop.
    if (batch == nullptr) break;
    TELVA_ASSIGN_OR_RETURN(
        const auto keys,
        hashing::hash_batch_keys(*batch, side.columns.key_positions, side.key, side.hasher));
    const std::size_t rows = keys.size();
    // Both masks are reset for every batch, since they are declared outside the loop and would
    // otherwise carry over the previous batch's marks.
    member_mask.assign(rows, false);
    capture_mask.assign(rows, false);
    bool captured = false;
    for (std::size_t i = 0; i < rows; ++i) {
      // The filter can answer yes for a key that is not a member, so the set has the final word; a
      // no from the filter skips the set lookup.
      if (member_filter.may_contain(keys[i]) && members.contains(keys[i])) member_mask[i] = true;
      // Erase returns nonzero only the first time a key is met. With 7 pending and row keys 7, 7,
      // the first row is captured and the second is not. Once the set is empty the lookup is
      // skipped altogether.
      if (!pending.empty() && pending.erase(keys[i]) != 0) {
        capture_mask[i] = true;
        out.duplicates.keys.push_back(keys[i]);
        captured = true;
      }
    }
    TELVA_RETURN_NOT_OK(common::push_filtered(batch, member_mask, member_batches));
    if (captured) {
      TELVA_ASSIGN_OR_RETURN(auto arrow_mask, common::mask_array(capture_mask));
      TELVA_ASSIGN_OR_RETURN(auto keys_batch,
                             dup_key_batch(batch->columns(), capture_side, *arrow_mask));
      out.duplicates.batches.push_back(std::move(keys_batch));
    }
  }
  TELVA_ASSIGN_OR_RETURN(out.batch, common::concat_or_empty(schema, member_batches));
  return out;
}

// Every duplicated key starts out pending. The left read removes those it finds, so the right read
// captures only keys that have no left row, and each key gets one row in the result.
TableResult<RowMembers> materialize_row_members(const TableInput& left, const TableInput& right,
                                                const plan::DiffPlan& plan,
                                                const key_pass::Classified& classified) {
  const auto key_only = key_only_schema(plan.duplicate_keys_schema()->fields());
  key_pass::KeySet pending;
  pending.reserve(classified.duplicates.size());
  for (const auto& entry : classified.duplicates) pending.insert(entry.first);

  const MemberSide left_side{plan.columns(Side::Left), plan.key_names(), plan.hasher(), key_only,
                             plan.key_types()};
  TELVA_ASSIGN_OR_RETURN(auto removed, materialize_side(left, plan.left_schema(), left_side,
                                                        classified.removed, pending));
  const MemberSide right_side{plan.columns(Side::Right), plan.key_names(), plan.hasher(), key_only,
                              plan.key_types()};
  TELVA_ASSIGN_OR_RETURN(auto added, materialize_side(right, plan.right_schema(), right_side,
                                                      classified.added, pending));
  TELVA_ASSIGN_OR_RETURN(
      auto duplicate_keys,
      build_duplicate_keys(plan.duplicate_keys_schema(), std::move(removed.duplicates),
                           std::move(added.duplicates), classified.duplicates));
  return RowMembers{std::move(removed.batch), std::move(added.batch), std::move(duplicate_keys)};
}

// Appends the right capture to the left one, for key rows and hashes alike, so that position j
// means the same key in both lists. The counts are then looked up by hash in that order and added
// as two further columns.
TableResult<std::shared_ptr<arrow::RecordBatch>> build_duplicate_keys(
    const std::shared_ptr<arrow::Schema>& dup_key_schema, DupCapture left, DupCapture right,
    const key_pass::DuplicateMap& duplicates) {
  const auto key_only = key_only_schema(dup_key_schema->fields());
  common::BatchList batches = std::move(left.batches);
  batches.insert(batches.end(), std::make_move_iterator(right.batches.begin()),
                 std::make_move_iterator(right.batches.end()));
  std::vector<u128> keys = std::move(left.keys);
  keys.insert(keys.end(), right.keys.begin(), right.keys.end());

  TELVA_ASSIGN_OR_RETURN(auto key_columns, common::concat_or_empty(key_only, batches));
  // The counts are paired with the key rows purely by position, so a difference in length would
  // attach counts to the wrong keys.
  TELVA_CHECK(key_columns->num_rows() == static_cast<std::int64_t>(keys.size()),
              "one captured key hash per captured row");
  std::vector<std::int64_t> left_counts;
  std::vector<std::int64_t> right_counts;
  left_counts.reserve(keys.size());
  right_counts.reserve(keys.size());
  for (const u128 key : keys) {
    const auto found = duplicates.find(key);
    TELVA_CHECK(found != duplicates.end(), "every captured key is a duplicated key");
    // Both counts come from the map whichever side supplied the row: a key with counts 3 and 1
    // yields 3 in the left column and 1 in the right.
    left_counts.push_back(saturated(found->second.left));
    right_counts.push_back(saturated(found->second.right));
  }
  arrow::ArrayVector columns = key_columns->columns();
  TELVA_ASSIGN_OR_RETURN(auto left_column, int64_counts(left_counts));
  TELVA_ASSIGN_OR_RETURN(auto right_column, int64_counts(right_counts));
  // The left count goes in before the right one because the columns are matched to the schema's
  // fields by position.
  columns.push_back(std::move(left_column));
  columns.push_back(std::move(right_column));
  return common::assemble_batch(dup_key_schema, static_cast<std::int64_t>(keys.size()),
                                std::move(columns));
}

}  // namespace telva_arrow::members
