/*
 * Builds a diff's plan by checking its parts and then deriving from the column records the
 * parallel lists of positions, names and key types. The records are the single source, and the
 * lists are filled once, during construction.
 */
#include "telva_arrow/plan/diff_plan.hpp"

#include <arrow/type.h>

#include <utility>

#include "telva_base/check.hpp"

namespace telva_arrow::plan {

DiffPlan::DiffPlan(std::shared_ptr<arrow::Schema> left_schema,
                   std::shared_ptr<arrow::Schema> right_schema, std::vector<ColumnRecord> keys,
                   std::vector<ColumnRecord> values,
                   std::shared_ptr<arrow::Schema> duplicate_keys_schema, hashing::RowHasher hasher,
                   std::uint64_t threads)
    : left_schema_(std::move(left_schema)),
      right_schema_(std::move(right_schema)),
      keys_(std::move(keys)),
      values_(std::move(values)),
      duplicate_keys_schema_(std::move(duplicate_keys_schema)),
      hasher_(hasher),
      threads_(threads) {
  // The checks and loops read the members, since the parameters have been moved from by now.
  TELVA_CHECK(threads_ >= 1, "a diff plan has at least one thread");
  TELVA_CHECK(
      duplicate_keys_schema_ != nullptr &&
          static_cast<std::size_t>(duplicate_keys_schema_->num_fields()) == keys_.size() + 2,
      "the duplicate_keys schema holds the keys and the two counts");
  // Each pass appends to every key list, so index k means the same key in all of them.
  for (const ColumnRecord& key : keys_) {
    left_columns_.key_positions.push_back(key.left_position);
    right_columns_.key_positions.push_back(key.right_position);
    key_names_.push_back(key.name);
    key_types_.push_back(key.type);
  }
  for (const ColumnRecord& value : values_) {
    left_columns_.value_positions.push_back(value.left_position);
    right_columns_.value_positions.push_back(value.right_position);
    value_names_.push_back(value.name);
  }
}

}  // namespace telva_arrow::plan
