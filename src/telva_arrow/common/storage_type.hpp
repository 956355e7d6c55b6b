// The type an array's buffers are laid out by: an extension type is only a name and metadata
// over its storage type, so every walk over buffers and children looks through it.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

namespace telva_arrow::common {

// `type` itself, or the storage type beneath its extension types. A dictionary is not looked
// through: its indices are what the array holds.
const arrow::DataType& storage_type_of(const arrow::DataType& type);
std::shared_ptr<arrow::DataType> storage_type_of(const std::shared_ptr<arrow::DataType>& type);

}  // namespace telva_arrow::common
