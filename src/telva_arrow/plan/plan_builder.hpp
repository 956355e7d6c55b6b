// The driver's last checks and the resolution of the diff's plan (`plan::DiffPlan`): the one
// place the engine validates the options' thread count.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/plan/diff_plan.hpp"
#include "telva_arrow/plan/options.hpp"
#include "telva_arrow/schema/schema_diff.hpp"

namespace telva_arrow::plan {

// Checks, in this order, once the schema diff has passed: key by key, the key exists on the left,
// on the right, and has the same normalised type; the thread count is at most kMaxThreads
// (`TooManyThreads`); the hash key can be drawn; every key and scalar value column is hashable
// (left, then right). Then resolves the plan with the drawn hash key.
TableResult<plan::DiffPlan> build_plan(std::shared_ptr<arrow::Schema> left_schema,
                                       std::shared_ptr<arrow::Schema> right_schema,
                                       const std::vector<schema::SchemaChange>& schema_changes,
                                       const plan::TableDiffOptions& options);

// The plan of two schemas that passed the key checks (every key is on both sides), with a given
// hash key and thread count (at least 1): the key records in `key` order, the compared value
// columns (`plan::common_value_columns`) sorted by name, the duplicate_keys schema.
plan::DiffPlan resolve_plan(std::shared_ptr<arrow::Schema> left_schema,
                            std::shared_ptr<arrow::Schema> right_schema,
                            const std::vector<std::string>& key, hashing::RowHasher hasher,
                            std::uint64_t threads);

}  // namespace telva_arrow::plan
