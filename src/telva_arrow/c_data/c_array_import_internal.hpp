// The array import's forms that take the height handed to Arrow's importer whole, which tests
// lower to build every nested node here (c_array_import.hpp).
#pragma once

#include <arrow/c/abi.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/c_data/c_array_import.hpp"
#include "telva_arrow/c_data/c_schema_import_internal.hpp"

namespace telva_arrow::c_data {

// Imports `array` as an array of `type`. The struct is taken over (left released) on success and
// on failure.
arrow::Result<std::shared_ptr<arrow::Array>> import_array(
    ArrowArray* array, const std::shared_ptr<arrow::DataType>& type,
    std::int64_t arrow_height = kArrowImportHeight);

// `import_record_batch` with `arrow_height` as the highest subtree handed to Arrow's importer
// whole.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> import_record_batch(
    ArrowArray* array, const std::shared_ptr<arrow::Schema>& schema, std::int64_t arrow_height);

}  // namespace telva_arrow::c_data
