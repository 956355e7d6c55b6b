/*
 * Reads the left input a second time, once the keys are classified, and picks out the rows of
 * removed, duplicated and changed keys. split_left_rows splits one batch by key class and writes
 * only to its own result. consume_left_rows then merges those results batch by batch in input
 * order, because both the choice of a duplicated key's first row and the running index of changed
 * rows depend on that order. reread_left checks the prepared outputs and hands the two steps to
 * the parallel pass.
 */
#include "telva_arrow/left_reread.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <limits>
#include <utility>

#include "telva_arrow/ordered_pass.hpp"
#include "telva_arrow/row_selection.hpp"
#include "telva_core/check.hpp"

namespace telva_arrow::row_diff {

TableResult<LeftRows> split_left_rows(const arrow::RecordBatch& batch, std::span<const u128> keys,
                                      const LeftRereadInputs& in) {
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  // Row indices and positions are 32-bit, whether or not the batch holds a changed row.
  if (rows > std::numeric_limits<std::uint32_t>::max()) {
    return telva_core::fail(TableDiffError::too_many_changed_rows(rows));
  }
  TELVA_CHECK(keys.size() == rows, "a key hash per row");
  LeftRows out;
  std::vector<std::uint32_t> changed_rows;
  // An empty set is ruled out once per batch here, which saves a hash lookup per row.
  const bool any_removed = !in.classified.removed.empty();
  const bool any_duplicate = !in.classified.duplicates.empty();
  // The row limit above matters here: rows is at most 2^32 - 1, so i can reach it and stop. With a
  // larger count i would wrap to 0 and the loop would never end.
  for (std::uint32_t i = 0; i < rows; ++i) {
    const u128 key = keys[i];
    if (any_removed && in.classified.removed.contains(key)) {
      out.removed_rows.push_back(i);
    } else if (any_duplicate && in.classified.duplicates.contains(key)) {
      out.duplicate_rows.push_back(i);
    } else if (in.changed.contains(key)) {
      changed_rows.push_back(i);
    }
  }
  out.routed = Routed::route(keys, changed_rows, in.partitions);
  TELVA_RETURN_NOT_OK(out.routed.take_values(batch, in.columns.value_positions, in.spill_schema));
  return out;
}

namespace {

// The in-order step of the re-read for one batch.
TableStatus consume_left_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                              const std::vector<u128>& keys, const LeftRows& split,
                              const LeftRereadInputs& in, LeftRereadOutputs& out) {
  const auto rows = static_cast<std::size_t>(batch->num_rows());

  std::vector<bool> removed(rows, false);
  for (const std::uint32_t i : split.removed_rows) removed[i] = true;

  std::vector<bool> captured;
  // The first row met takes its key out of pending. With rows 2, 5 and 7 holding keys A, B and A,
  // all still pending, rows 2 and 5 are captured and 7 is skipped. Rows ascend, so the keys are
  // pushed in the order of the rows that the mask keeps.
  for (const std::uint32_t d : split.duplicate_rows) {
    if (out.pending->erase(keys[d]) == 0) continue;  // a later row of a key already captured
    if (captured.empty()) captured.assign(rows, false);
    captured[d] = true;
    out.duplicates.keys.push_back(keys[d]);
  }

  TELVA_RETURN_NOT_OK(push_filtered(batch, removed, out.removed_batches));
  if (!captured.empty()) {
    TELVA_ASSIGN_OR_RETURN(auto mask, mask_array(captured));
    const KeyCaptureSide side{in.columns, in.key_types, in.key_only_schema};
    TELVA_ASSIGN_OR_RETURN(auto keys_batch, dup_key_batch(batch->columns(), side, *mask));
    out.duplicates.batches.push_back(std::move(keys_batch));
  }

  const Routed& routed = split.routed;
  const std::size_t changed = routed.rows.size();
  if (changed == 0) return {};
  TELVA_CHECK(routed.offsets.size() == out.row_indices.size() + 1,
              "a row-index list per partition");
  // The caller refused 2^32 changed keys or more, and each changed key has one left row.
  TELVA_CHECK(
      out.changed_count + changed <= std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
      "left changed rows fit 32-bit indices");
  // At least one row is changed here, so the check above leaves changed_count at 2^32 - 1 or less
  // and the cast loses nothing.
  const auto base = static_cast<std::uint32_t>(out.changed_count);
  // Partition p owns the entries from offsets[p] up to offsets[p + 1]. With base 5, offsets 0, 2,
  // 3 and positions 0, 2, 1, partition 0 gets indices 5 and 7 and partition 1 gets 6.
  for (std::size_t p = 0; p + 1 < routed.offsets.size(); ++p) {
    auto& indices = out.row_indices[p];
    for (std::uint64_t k = routed.offsets[p]; k < routed.offsets[p + 1]; ++k) {
      indices.push_back(base + routed.positions[k]);
    }
  }
  out.changed_count += changed;

  // The keys are filtered in batch order, not partition order, so that they line up with the
  // global indices just assigned.
  std::vector<bool> changed_mask(rows, false);
  for (const std::uint32_t i : routed.rows) changed_mask[i] = true;
  std::vector<int> key_columns;
  key_columns.reserve(in.columns.key_positions.size());
  for (const std::size_t p : in.columns.key_positions) key_columns.push_back(static_cast<int>(p));
  TELVA_ARROW_ASSIGN_OR_RETURN(auto projected, batch->SelectColumns(key_columns));
  TELVA_ASSIGN_OR_RETURN(
      auto key_batch, assemble_batch(in.key_schema, projected->num_rows(), projected->columns()));
  TELVA_RETURN_NOT_OK(push_filtered(key_batch, changed_mask, out.key_batches));
  return out.sink->write(routed);
}

}  // namespace

TableStatus reread_left(const LeftRereadInputs& in, LeftRereadOutputs& out) {
  TELVA_CHECK(out.pending != nullptr && out.sink != nullptr, "the re-read's outputs are prepared");
  TELVA_CHECK(out.row_indices.size() == in.partitions, "a row-index list per partition");
  TELVA_CHECK(out.sink->partition_count() == in.partitions, "the sink has the pass's partitions");
  // Only consume captures out; the work step sees just the inputs, so pending, the sink and the
  // running count stay out of its reach.
  const auto work = [&in](const arrow::RecordBatch& batch, std::span<const u128> keys) {
    return split_left_rows(batch, keys, in);
  };
  const auto consume = [&in, &out](std::shared_ptr<arrow::RecordBatch> batch,
                                   std::vector<u128> keys, LeftRows split) -> TableStatus {
    return consume_left_rows(batch, keys, split, in, out);
  };
  return for_each_batch_key_hashed_parallel<LeftRows>(
      in.input, in.threads, in.columns.key_positions, in.key, in.hasher, work, consume);
}

}  // namespace telva_arrow::row_diff
