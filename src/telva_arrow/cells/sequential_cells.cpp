/*
 * Compares two tables cell by cell for a given set of changed keys and returns the changes as one
 * batch. collect_changed reads an input to its end and keeps the rows whose key hash is in the
 * set, under a projected schema with the key columns first. diff_cells does this for the left and
 * then the right input, maps right key hashes to row indices, and walks the value columns in
 * ordinal order, judging each pair of rows. The changes gather in one CellRecords, which is sorted
 * before build_cells_changed turns it into the result.
 */
#include "telva_arrow/cells/sequential_cells.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "telva_arrow/cells/cell_records.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/key_filter.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {

TableResult<ChangedRows> collect_changed(const TableInput& input,
                                         const hashing::SideColumns& columns,
                                         const std::vector<std::string>& key,
                                         const hashing::RowHasher& hasher,
                                         const key_pass::KeySet& changed,
                                         const std::shared_ptr<arrow::Schema>& projected) {
  // Key positions go in before value positions. diff_cells relies on this when it takes the first
  // key_count columns as the key and looks for value v at column key_count + v.
  std::vector<int> selection;
  for (const auto* positions : {&columns.key_positions, &columns.value_positions}) {
    for (std::size_t p : *positions) selection.push_back(static_cast<int>(p));
  }
  TELVA_ASSIGN_OR_RETURN(auto reader, input.open());
  ChangedRows out;
  common::BatchList selected;
  std::vector<bool> mask;
  const key_pass::KeyFilter filter(changed);
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    TELVA_RETURN_NOT_OK(from_arrow(reader->ReadNext(&batch)));
    // Arrow's reader signals the end of the stream with a null batch, not with an error status.
    if (batch == nullptr) break;
    TELVA_ASSIGN_OR_RETURN(const auto keys,
                           hashing::hash_batch_keys(*batch, columns.key_positions, key, hasher));
    // assign also clears the bits set for the batch before, so no row is kept because of its
    // position in an earlier batch.
    mask.assign(keys.size(), false);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A hit in the filter is not proof, so the set itself confirms it. A row enters the mask and
      // out.keys in the same step, which keeps keys[r] the key of row r once the masked rows are
      // concatenated in order.
      if (filter.may_contain(keys[i]) && changed.contains(keys[i])) {
        mask[i] = true;
        out.keys.push_back(keys[i]);
      }
    }
    TELVA_ASSIGN_OR_RETURN(auto columns_only, from_arrow(batch->SelectColumns(selection)));
    // The projected schema drops the input's schema metadata; the columns are the same.
    TELVA_ASSIGN_OR_RETURN(
        auto projected_batch,
        common::assemble_batch(projected, columns_only->num_rows(), columns_only->columns()));
    TELVA_RETURN_NOT_OK(common::push_filtered(projected_batch, mask, selected));
  }
  TELVA_ASSIGN_OR_RETURN(out.batch, common::concat_or_empty(projected, selected));
  return out;
}

TableResult<std::shared_ptr<arrow::RecordBatch>> diff_cells(const TableInput& left,
                                                            const TableInput& right,
                                                            const plan::DiffPlan& plan,
                                                            const key_pass::KeySet& changed) {
  const auto schema = cells_changed_schema(plan.left_schema()->fields(), plan.key_names());
  if (changed.empty()) {
    TELVA_ASSIGN_OR_RETURN(auto empty, from_arrow(common::empty_batch(schema)));
    return empty;
  }
  const hashing::SideColumns& left_columns = plan.columns(Side::Left);
  const hashing::SideColumns& right_columns = plan.columns(Side::Right);
  const auto left_projected = projected_schema(plan.left_schema()->fields(), left_columns);
  const auto right_projected = projected_schema(plan.right_schema()->fields(), right_columns);
  TELVA_ASSIGN_OR_RETURN(auto left_rows, collect_changed(left, left_columns, plan.key_names(),
                                                         plan.hasher(), changed, left_projected));
  TELVA_ASSIGN_OR_RETURN(auto right_rows, collect_changed(right, right_columns, plan.key_names(),
                                                          plan.hasher(), changed, right_projected));

  // Right row index by key hash. If a hash occurs twice, the later row replaces the earlier one.
  std::unordered_map<u128, std::int64_t, U128Hash> partners;
  partners.reserve(right_rows.keys.size());
  for (std::size_t j = 0; j < right_rows.keys.size(); ++j) {
    partners[right_rows.keys[j]] = static_cast<std::int64_t>(j);
  }

  const std::size_t left_count = left_rows.keys.size();
  // Every left changed row has its partner and differs from it in at least one cell, so the last
  // row always yields a record: a count past the 32-bit row indices fails here, before any work.
  if (left_count > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    return telva_base::fail(TableDiffError::too_many_changed_rows(left_count));
  }
  const std::size_t key_count = plan.keys().size();
  const auto& left_batch = *left_rows.batch;
  const auto& right_batch = *right_rows.batch;
  arrow::ArrayVector left_keys(left_batch.columns().begin(),
                               left_batch.columns().begin() + static_cast<long>(key_count));
  std::vector<std::string> key_names;
  for (std::size_t c = 0; c < key_count; ++c)
    key_names.push_back(left_projected->field(static_cast<int>(c))->name());
  TELVA_ASSIGN_OR_RETURN(const KeyTuples tuples, render_key_tuples(left_keys, key_names));

  TELVA_ASSIGN_OR_RETURN(const auto order, column_order(plan.value_names(), *plan.left_schema()));
  std::vector<std::string> names_by_ordinal;
  names_by_ordinal.reserve(order.size());
  for (std::size_t v : order) names_by_ordinal.push_back(plan.values()[v].name);

  CellRecords records;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // k is the ordinal, order[k] the position in the value list: with two key columns and order[k]
    // = 3, the values are in column 5 of both batches.
    const int index = static_cast<int>(key_count + order[k]);
    TELVA_ASSIGN_OR_RETURN(auto left_values, hashing::decoded(left_batch.column(index)));
    TELVA_ASSIGN_OR_RETURN(auto right_values, hashing::decoded(right_batch.column(index)));
    TELVA_ASSIGN_OR_RETURN(const ComparedColumn column,
                           compared_column(names_by_ordinal[k], static_cast<std::uint32_t>(k),
                                           std::move(left_values), std::move(right_values)));
    TELVA_ASSIGN_OR_RETURN(const ColumnRenderers renderers, column_renderers(column));
    // Tested only after the column has been decoded and its renderers built, so an error from
    // those steps is reported even when no rows can be paired.
    if (left_count == 0 || partners.empty()) continue;
    for (std::size_t i = 0; i < left_count; ++i) {
      const auto partner = partners.find(left_rows.keys[i]);
      if (partner == partners.end()) continue;
      const auto row = static_cast<std::int64_t>(i);
      TELVA_ASSIGN_OR_RETURN(const auto change,
                             judge_cells(column, plan.hasher(), row, partner->second));
      if (!change) continue;
      // The cast of i loses nothing: left_count is at most 2^32, so the largest index is
      // 4,294,967,295.
      TELVA_RETURN_NOT_OK(record_change(records, column, renderers, *change, row, partner->second,
                                        static_cast<std::uint32_t>(i)));
    }
  }
  // Until here the records lie column by column, with ascending rows inside a column. The sort
  // uses the ranks of the key tuples to bring them into their total order.
  sort_records(records, tuples.ranks());
  return build_cells_changed(schema, left_keys, plan.key_types(), records, names_by_ordinal);
}

}  // namespace telva_arrow::cells
