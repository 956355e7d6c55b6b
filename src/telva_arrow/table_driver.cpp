#include "telva_arrow/table_driver.hpp"

#include <arrow/type.h>

#include <optional>
#include <utility>
#include <variant>

#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/cells/sequential_cells.hpp"
#include "telva_arrow/cells/streaming_cells.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/key_pass/key_pass.hpp"
#include "telva_arrow/members/parallel_members.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/plan/plan_builder.hpp"
#include "telva_arrow/schema/schema_diff_internal.hpp"
#include "telva_arrow/spool/spool_body.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow {

TableResult<output::TableDiff> diff_inputs(const TableInput& left, const TableInput& right,
                                           const plan::TableDiffOptions& options) {
  // The key list, then both schemas, held until the end.
  if (options.key.empty()) return telva_base::fail(TableDiffError::empty_key());
  const std::shared_ptr<arrow::Schema> left_schema = left.schema();
  const std::shared_ptr<arrow::Schema> right_schema = right.schema();
  const arrow::FieldVector& left_fields = left_schema->fields();
  const arrow::FieldVector& right_fields = right_schema->fields();

  // Nesting depth, repeated names, the schema diff.
  TELVA_RETURN_NOT_OK(schema::check_depths(left_fields));
  TELVA_RETURN_NOT_OK(schema::check_depths(right_fields));
  std::vector<schema::SchemaChange> schema_changes;
  {
    TELVA_ASSIGN_OR_RETURN(const auto left_index, schema::index_by_name(left_fields, Side::Left));
    TELVA_ASSIGN_OR_RETURN(const auto right_index,
                           schema::index_by_name(right_fields, Side::Right));
    schema_changes = schema::diff_schemas(left_fields, right_fields, left_index, right_index);
  }

  // The keys, thread count, hash key, hashable columns; the compared columns.
  TELVA_ASSIGN_OR_RETURN(const plan::DiffPlan plan,
                         plan::build_plan(left_schema, right_schema, schema_changes, options));

  // Every check has passed; from here on the inputs are read.
  TELVA_ASSIGN_OR_RETURN(key_pass::KeyPassResult pass, key_pass::run_key_pass(left, right, plan));

  // The changed keys as a set.
  key_pass::PartitionedKeys* partitioned = std::get_if<key_pass::PartitionedKeys>(&pass);
  key_pass::ClassifiedKeys& keys =
      partitioned != nullptr ? partitioned->keys : std::get<key_pass::ClassifiedKeys>(pass);
  key_pass::KeySet changed;
  {
    std::vector<u128> changed_list = std::move(keys.classified.changed);
    keys.classified.changed.clear();
    changed.reserve(changed_list.size());
    changed.insert(changed_list.begin(), changed_list.end());
  }

  // Members, then changed cells. The partitioned key pass's result, with its captured right
  // rows, selects the partitioned path, whatever the thread count; the single-threaded key pass
  // leads to the sequential path, whose cell diff runs on this thread alone. Both give the same
  // members and cells.
  members::RowMembers row_members;
  std::shared_ptr<arrow::RecordBatch> cells_changed;
  if (partitioned != nullptr) {
    TELVA_ASSIGN_OR_RETURN(
        members::PartitionedMembers parts,
        members::diff_members_parallel(left, plan, keys.classified, changed,
                                       std::move(partitioned->capture.candidates)));
    row_members = std::move(parts.rows);
    TELVA_ASSIGN_OR_RETURN(cells_changed,
                           cells::diff_cells_streaming(plan, std::move(parts.left_spill),
                                                       std::move(partitioned->capture.spill)));
  } else {
    TELVA_ASSIGN_OR_RETURN(row_members,
                           members::materialize_row_members(left, right, plan, keys.classified));
    TELVA_ASSIGN_OR_RETURN(cells_changed, cells::diff_cells(left, right, plan, changed));
  }
  output::RowDiff row_diff{std::move(row_members.rows_added), std::move(row_members.rows_removed),
                           std::move(row_members.duplicate_keys), std::move(cells_changed)};

  // The members may still share buffers with the batches they were taken from: a batch whose rows
  // all became members is kept whole, a filter or concatenation of dictionary columns shares the
  // dictionary with its batch, a run-end encoded column is selected as slices. Such buffers are
  // copied, once, here, where they lie in an input's memory or in a message body read back from a
  // spool file: the caller gets its inputs' memory back when the call returns, and a body would
  // stay alive whole as long as the caller keeps a few of its bytes.
  const common::ForeignMemory foreign = [&left, &right](const arrow::Buffer& buffer) {
    return spool::in_spool_body(buffer) || left.holds(buffer) || right.holds(buffer);
  };
  for (auto* member : {&row_diff.rows_added, &row_diff.rows_removed, &row_diff.duplicate_keys,
                       &row_diff.cells_changed}) {
    TELVA_ASSIGN_OR_RETURN(*member, common::owned_batch(std::move(*member), foreign));
  }

  output::TableDiff result;
  result.schema_changes = std::move(schema_changes);
  result.rows_added = keys.classified.added.size();
  result.rows_removed = keys.classified.removed.size();
  result.rows_changed = changed.size();
  result.duplicate_keys = keys.classified.duplicates.size();
  result.null_keys = keys.null_keys.size();
  result.cells_changed = static_cast<std::uint64_t>(row_diff.cells_changed->num_rows());
  for (const plan::ColumnRecord& column : plan.values()) {
    const auto& right_type = *right_schema->field(static_cast<int>(column.right_position))->type();
    if (cells::units_differ(*column.type, right_type)) {
      result.unit_named_columns.push_back(column.name);
    }
  }
  result.row_diff = std::move(row_diff);
  return result;
}

}  // namespace telva_arrow
