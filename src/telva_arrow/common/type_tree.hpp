// Rebuilding a nested type around new children, and giving an array the types of another tree of
// the same layout. A column is sometimes handled in another form of its type (extension types as
// their storage, dictionaries as their indices, floats as the unsigned integers of their bits)
// and given its own types back afterwards; these two steps are the same for every such form.
#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>

namespace telva_arrow::common {

// `type` (a list, list view, fixed-size list, map, struct, union or run-end encoded type) with its
// children's fields replaced by `fields`, one per field, every other parameter kept; null for any
// other type.
std::shared_ptr<arrow::DataType> with_fields(const arrow::DataType& type,
                                             arrow::FieldVector fields);

// A type's form of each of its children's types.
using TypeForm =
    std::function<std::shared_ptr<arrow::DataType>(const std::shared_ptr<arrow::DataType>&)>;

// `type` with each child field's type replaced by `form` of it (the field's name, nullability and
// metadata kept), rebuilt by `with_fields`, or a dictionary type with `form` of its value type
// (index type and order kept); the very same type when `form` changed none.
std::shared_ptr<arrow::DataType> with_field_types(const std::shared_ptr<arrow::DataType>& type,
                                                  const TypeForm& form);

// `type` with the storage type in place of every extension type, at any depth, dictionary values
// included; the very same type when it holds none.
std::shared_ptr<arrow::DataType> storage_form(const std::shared_ptr<arrow::DataType>& type);

// A shallow copy of `data` whose nodes, children and dictionaries carry the types of `type`'s
// tree, which must lay out the same buffers as `data`'s own type (the children of an extension
// type follow its storage type). Only the ArrayData nodes are new; every buffer is shared.
std::shared_ptr<arrow::ArrayData> retyped(const std::shared_ptr<arrow::ArrayData>& data,
                                          const std::shared_ptr<arrow::DataType>& type);

}  // namespace telva_arrow::common
