/*
 * Turns two schemas and the options into a resolved plan. `build_plan` runs the checks that can
 * fail and then hands over to `resolve_plan`, which has no error to return and treats a column
 * missing from one side as a broken invariant. Column positions flow from `side_columns` into one
 * record per key and per compared column.
 */
#include "telva_arrow/plan/plan_builder.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <utility>

#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::plan {

TableResult<plan::DiffPlan> build_plan(std::shared_ptr<arrow::Schema> left_schema,
                                       std::shared_ptr<arrow::Schema> right_schema,
                                       const std::vector<schema::SchemaChange>& schema_changes,
                                       const plan::TableDiffOptions& options) {
  // `resolve_plan` depends on this check: a key absent from one side would trip its first
  // TELVA_CHECK instead of coming back as an error.
  TELVA_RETURN_NOT_OK(plan::check_keys(*left_schema, *right_schema, schema_changes, options.key));
  // Options whose count was set by hand were not checked when they were made.
  TELVA_RETURN_NOT_OK(check_thread_count(options.threads));
  TELVA_ASSIGN_OR_RETURN(const hashing::RowHasher hasher, hashing::RowHasher::make());
  TELVA_RETURN_NOT_OK(plan::reject_unhashable_columns(left_schema->fields(), options.key));
  TELVA_RETURN_NOT_OK(plan::reject_unhashable_columns(right_schema->fields(), options.key));
  // Options set by hand may say 0 threads, which means one.
  return resolve_plan(std::move(left_schema), std::move(right_schema), options.key, hasher,
                      std::max<std::uint64_t>(options.threads, 1));
}

plan::DiffPlan resolve_plan(std::shared_ptr<arrow::Schema> left_schema,
                            std::shared_ptr<arrow::Schema> right_schema,
                            const std::vector<std::string>& key, hashing::RowHasher hasher,
                            std::uint64_t threads) {
  // Both `side_columns` calls get this same list, so that index i means the same column on both
  // sides even where its positions differ, say 2 on the left and 5 on the right.
  const std::vector<std::string> value_names =
      plan::common_value_columns(left_schema->fields(), *right_schema, key);
  const hashing::SideColumns left = plan::side_columns(*left_schema, key, value_names);
  const hashing::SideColumns right = plan::side_columns(*right_schema, key, value_names);
  plan::DupKeySchema duplicate_keys = plan::dup_key_schema(*left_schema, key);
  // The loops below index both sides' position lists by i, so a shorter list would be read past
  // its end.
  TELVA_CHECK(left.key_positions.size() == key.size() && right.key_positions.size() == key.size(),
              "every key is on both sides once the key checks passed");
  TELVA_CHECK(left.value_positions.size() == value_names.size() &&
                  right.value_positions.size() == value_names.size(),
              "every compared value column is on both sides");

  std::vector<plan::ColumnRecord> keys;
  keys.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    keys.push_back(plan::ColumnRecord{key[i], left.key_positions[i], right.key_positions[i],
                                      duplicate_keys.key_types[i]});
  }
  std::vector<plan::ColumnRecord> values;
  values.reserve(value_names.size());
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    // The left position also finds the type: the record carries the left side's declared type.
    const std::size_t left_position = left.value_positions[i];
    values.push_back(
        plan::ColumnRecord{value_names[i], left_position, right.value_positions[i],
                           left_schema->field(static_cast<int>(left_position))->type()});
  }
  // The schemas are moved out only here, because the loop above still reads `left_schema`.
  return plan::DiffPlan(std::move(left_schema), std::move(right_schema), std::move(keys),
                        std::move(values), std::move(duplicate_keys.schema), hasher, threads);
}

}  // namespace telva_arrow::plan
