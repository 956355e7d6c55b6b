/*
 * Peels extension types off one after another in a loop until another kind of type is reached,
 * either borrowing the result or sharing its ownership.
 */
#include "telva_arrow/common/storage_type.hpp"

#include <arrow/extension_type.h>
#include <arrow/type.h>

namespace telva_arrow::common {

// The reference points into `type`'s own tree, so it must not outlive `type`.
const arrow::DataType& storage_type_of(const arrow::DataType& type) {
  const arrow::DataType* storage = &type;
  while (storage->id() == arrow::Type::EXTENSION) {
    storage = static_cast<const arrow::ExtensionType&>(*storage).storage_type().get();
  }
  return *storage;
}

std::shared_ptr<arrow::DataType> storage_type_of(const std::shared_ptr<arrow::DataType>& type) {
  std::shared_ptr<arrow::DataType> storage = type;
  while (storage->id() == arrow::Type::EXTENSION) {
    storage = static_cast<const arrow::ExtensionType&>(*storage).storage_type();
  }
  return storage;
}

}  // namespace telva_arrow::common
