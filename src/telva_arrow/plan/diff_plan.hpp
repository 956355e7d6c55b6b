// The resolved plan of one diff: which columns are keys and which are compared values, where
// each sits on either side, the run's hash key and its thread count, and what the member and cell
// stages derive from them once. The driver builds it after every check has passed
// (`telva_arrow/plan/plan_builder.hpp`) and hands it to every stage by const reference; it is
// immutable and read concurrently by pool threads.
//
// Each column travels as one record (name with both positions), so that names and positions
// cannot drift apart. The plain lists the hashing kernels take (positions per side, names in the
// same order, the key types) are views the constructor derives from the records.
//
// It sits above the hashing kernels, which take only its views, and below every stage that reads
// it, the key pass included.
#pragma once

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/hashing/side_columns.hpp"

namespace telva_arrow::plan {

// One key or compared value column, present on both sides.
struct ColumnRecord {
  std::string name;
  // Zero-based indexes into each side's schema (the first field of that name).
  std::size_t left_position = 0;
  std::size_t right_position = 0;
  // A key's type as the members carry it: the left field's type with one Dictionary level
  // replaced by its value type (the key checks made both sides agree). A value column's type is
  // the left field's; the right one's may differ (a type change is a schema change).
  std::shared_ptr<arrow::DataType> type;
};

class DiffPlan {
 public:
  // `keys` in the options' order, `values` sorted by name; `duplicate_keys_schema` is the
  // "duplicate_keys" member's schema, whose first fields are the key records' names and types.
  // `threads` is at least 1.
  DiffPlan(std::shared_ptr<arrow::Schema> left_schema, std::shared_ptr<arrow::Schema> right_schema,
           std::vector<ColumnRecord> keys, std::vector<ColumnRecord> values,
           std::shared_ptr<arrow::Schema> duplicate_keys_schema, hashing::RowHasher hasher,
           std::uint64_t threads);

  const std::shared_ptr<arrow::Schema>& left_schema() const noexcept { return left_schema_; }
  const std::shared_ptr<arrow::Schema>& right_schema() const noexcept { return right_schema_; }

  // The key columns in the options' order; the compared value columns sorted by name (the
  // unsigned byte order).
  const std::vector<ColumnRecord>& keys() const noexcept { return keys_; }
  const std::vector<ColumnRecord>& values() const noexcept { return values_; }

  const hashing::RowHasher& hasher() const noexcept { return hasher_; }
  std::uint64_t threads() const noexcept { return threads_; }

  // The "duplicate_keys" member's schema: per key, its name and type, nullable; then
  // "left_count" and "right_count", Int64 not null.
  const std::shared_ptr<arrow::Schema>& duplicate_keys_schema() const noexcept {
    return duplicate_keys_schema_;
  }

  // Views of the records, in their order.
  const hashing::SideColumns& columns(Side side) const noexcept {
    return side == Side::Left ? left_columns_ : right_columns_;
  }
  const std::vector<std::string>& key_names() const noexcept { return key_names_; }
  const std::vector<std::string>& value_names() const noexcept { return value_names_; }
  const std::vector<std::shared_ptr<arrow::DataType>>& key_types() const noexcept {
    return key_types_;
  }

 private:
  std::shared_ptr<arrow::Schema> left_schema_;
  std::shared_ptr<arrow::Schema> right_schema_;
  std::vector<ColumnRecord> keys_;
  std::vector<ColumnRecord> values_;
  std::shared_ptr<arrow::Schema> duplicate_keys_schema_;
  hashing::RowHasher hasher_;
  std::uint64_t threads_ = 1;

  hashing::SideColumns left_columns_;
  hashing::SideColumns right_columns_;
  std::vector<std::string> key_names_;
  std::vector<std::string> value_names_;
  std::vector<std::shared_ptr<arrow::DataType>> key_types_;
};

}  // namespace telva_arrow::plan
