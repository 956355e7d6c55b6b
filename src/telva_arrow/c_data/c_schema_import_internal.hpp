// The schema import's limits and the forms of its importers that take the height handed to Arrow's
// importer whole, which tests lower to build every nested node here (c_schema_import.hpp).
#pragma once

#include <arrow/c/abi.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/c_data/c_schema_import.hpp"

namespace telva_arrow::c_data {

// Subtrees at most this many levels high go to Arrow's importer whole (it accepts 63).
inline constexpr std::int64_t kArrowImportHeight = 32;

// Where `inspect_schema` stops walking: a tree this deep is reported with this height, whatever
// lies below.
inline constexpr std::int64_t kInspectLimit = 4096;

// `import_field` and `import_schema` with `arrow_height` as the highest subtree handed to Arrow's
// importer whole.
arrow::Result<std::shared_ptr<arrow::Field>> import_field(const ArrowSchema& schema,
                                                          std::int64_t arrow_height);
arrow::Result<std::shared_ptr<arrow::Schema>> import_schema(const ArrowSchema& schema,
                                                            std::int64_t arrow_height);

}  // namespace telva_arrow::c_data
