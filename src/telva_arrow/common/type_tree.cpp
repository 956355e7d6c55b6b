/*
 * Rebuilds types and array nodes level by level, sharing whatever does not change.
 * `with_field_types` applies a form to the direct children and hands the altered fields to
 * `with_fields`; `storage_form` passes itself as that form and so reaches any depth. `retyped`
 * walks an array and a type tree side by side to put new types on the nodes.
 */
#include "telva_arrow/common/type_tree.hpp"

#include <arrow/array/data.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <utility>

#include "telva_arrow/common/storage_type.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::common {

using arrow::Type;

std::shared_ptr<arrow::DataType> with_fields(const arrow::DataType& type,
                                             arrow::FieldVector fields) {
  // The caller must pass as many fields as the type has, in the same order, since they are picked
  // by position. A map takes its single entries field; a run-end encoded type takes the run ends
  // first, then the values, and uses only their types.
  switch (type.id()) {
    case Type::LIST:
      return arrow::list(fields[0]);
    case Type::LARGE_LIST:
      return arrow::large_list(fields[0]);
    case Type::LIST_VIEW:
      return arrow::list_view(fields[0]);
    case Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(fields[0]);
    case Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(fields[0],
                                    static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case Type::MAP:
      return std::make_shared<arrow::MapType>(
          fields[0], static_cast<const arrow::MapType&>(type).keys_sorted());
    case Type::STRUCT:
      return arrow::struct_(std::move(fields));
    case Type::SPARSE_UNION:
      return arrow::sparse_union(std::move(fields),
                                 static_cast<const arrow::UnionType&>(type).type_codes());
    case Type::DENSE_UNION:
      return arrow::dense_union(std::move(fields),
                                static_cast<const arrow::UnionType&>(type).type_codes());
    case Type::RUN_END_ENCODED:
      return arrow::run_end_encoded(fields[0]->type(), fields[1]->type());
    default:
      return nullptr;
  }
}

std::shared_ptr<arrow::DataType> with_field_types(const std::shared_ptr<arrow::DataType>& type,
                                                  const TypeForm& form) {
  if (type->id() == Type::DICTIONARY) {
    const auto& dictionary = static_cast<const arrow::DictionaryType&>(*type);
    auto values = form(dictionary.value_type());
    // Compares handles, not type equality: a form that returns an equal but newly made type counts
    // as a change.
    if (values == dictionary.value_type()) return type;
    return arrow::dictionary(dictionary.index_type(), std::move(values), dictionary.ordered());
  }
  arrow::FieldVector fields;
  bool changed = false;
  for (const auto& field : type->fields()) {
    auto child = form(field->type());
    // Must be tested before the next line moves `child` away.
    changed = changed || child != field->type();
    fields.push_back(child == field->type() ? field : field->WithType(std::move(child)));
  }
  if (!changed) return type;
  auto out = with_fields(*type, std::move(fields));
  // A type without children does not get here, as its loop leaves `changed` false.
  TELVA_CHECK(out != nullptr, "every Arrow type with children can be rebuilt around new ones");
  return out;
}

// Types that passed the nesting check bound the recursion.
std::shared_ptr<arrow::DataType> storage_form(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case Type::EXTENSION:
      return storage_form(static_cast<const arrow::ExtensionType&>(*type).storage_type());
    default:
      return with_field_types(type, storage_form);
  }
}

// Recursion follows the type's levels, which the depth check has bounded.
std::shared_ptr<arrow::ArrayData> retyped(const std::shared_ptr<arrow::ArrayData>& data,
                                          const std::shared_ptr<arrow::DataType>& type) {
  // `Copy` duplicates only this node, whose child pointers are then replaced, so the caller's
  // `data` keeps its types.
  auto out = data->Copy();
  out->type = type;
  // The node itself carries `type`, extension included, while its children are matched by position
  // with the fields of the storage beneath.
  const arrow::DataType& storage = storage_type_of(*type);
  for (std::size_t i = 0; i < out->child_data.size(); ++i) {
    out->child_data[i] = retyped(out->child_data[i], storage.field(static_cast<int>(i))->type());
  }
  if (out->dictionary != nullptr) {
    out->dictionary =
        retyped(out->dictionary, static_cast<const arrow::DictionaryType&>(storage).value_type());
  }
  return out;
}

}  // namespace telva_arrow::common
