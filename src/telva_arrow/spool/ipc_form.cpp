#include "telva_arrow/spool/ipc_form.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/storage_type.hpp"

namespace telva_arrow::spool {
namespace {

bool holds_union(const arrow::DataType& type) {
  std::vector<const arrow::DataType*> stack{&type};
  while (!stack.empty()) {
    const arrow::DataType* node = stack.back();
    stack.pop_back();
    switch (node->id()) {
      case arrow::Type::SPARSE_UNION:
      case arrow::Type::DENSE_UNION:
        return true;
      case arrow::Type::EXTENSION:
        stack.push_back(static_cast<const arrow::ExtensionType&>(*node).storage_type().get());
        break;
      case arrow::Type::DICTIONARY:
        stack.push_back(static_cast<const arrow::DictionaryType&>(*node).value_type().get());
        break;
      default:
        for (const auto& field : node->fields()) stack.push_back(field->type().get());
        break;
    }
  }
  return false;
}

bool has_offset(const arrow::ArrayData& data) {
  std::vector<const arrow::ArrayData*> stack{&data};
  while (!stack.empty()) {
    const arrow::ArrayData* node = stack.back();
    stack.pop_back();
    if (node->offset != 0) return true;
    for (const auto& child : node->child_data) stack.push_back(child.get());
    if (node->dictionary != nullptr) stack.push_back(node->dictionary.get());
  }
  return false;
}

// `type` with the storage type in place of every extension type, at any depth; the very same
// type when it holds none. Types that passed the nesting check bound the recursion.
std::shared_ptr<arrow::DataType> storage_form(const std::shared_ptr<arrow::DataType>& type) {
  const auto child = [](const std::shared_ptr<arrow::Field>& field) {
    auto storage = storage_form(field->type());
    return storage == field->type() ? field : field->WithType(std::move(storage));
  };
  switch (type->id()) {
    case arrow::Type::EXTENSION:
      return storage_form(static_cast<const arrow::ExtensionType&>(*type).storage_type());
    case arrow::Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryType&>(*type);
      auto values = storage_form(dictionary.value_type());
      if (values == dictionary.value_type()) return type;
      return arrow::dictionary(dictionary.index_type(), std::move(values), dictionary.ordered());
    }
    default:
      break;
  }
  arrow::FieldVector fields;
  bool changed = false;
  for (const auto& field : type->fields()) {
    fields.push_back(child(field));
    changed = changed || fields.back() != field;
  }
  if (!changed) return type;
  switch (type->id()) {
    case arrow::Type::LIST:
      return arrow::list(fields[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(fields[0]);
    case arrow::Type::LIST_VIEW:
      return arrow::list_view(fields[0]);
    case arrow::Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(fields[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(
          fields[0], static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::MAP:
      return std::make_shared<arrow::MapType>(
          fields[0], static_cast<const arrow::MapType&>(*type).keys_sorted());
    case arrow::Type::STRUCT:
      return arrow::struct_(fields);
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(fields, static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(fields, static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::RUN_END_ENCODED:
      return arrow::run_end_encoded(fields[0]->type(), fields[1]->type());
    default:
      return type;
  }
}

// A shallow copy of `data` whose nodes carry the types of `type`'s tree: the storage form of a
// column and back. Both trees have the same shape, as only extension types differ between them.
std::shared_ptr<arrow::ArrayData> retyped(const std::shared_ptr<arrow::ArrayData>& data,
                                          const std::shared_ptr<arrow::DataType>& type) {
  auto out = data->Copy();
  out->type = type;
  const arrow::DataType& storage = common::storage_type_of(*type);
  for (std::size_t i = 0; i < out->child_data.size(); ++i) {
    out->child_data[i] = retyped(out->child_data[i], storage.field(static_cast<int>(i))->type());
  }
  if (out->dictionary != nullptr) {
    out->dictionary =
        retyped(out->dictionary, static_cast<const arrow::DictionaryType&>(storage).value_type());
  }
  return out;
}

// The column rebuilt from the rows it reaches, at offset 0 at every node. Arrow's concatenation
// copies a run-end encoded array through a builder, which it has none of for an extension type,
// so a column holding extension types is concatenated in its storage form and given its own
// types back. Its errors then name storage types only, whose text needs no interpreter however
// the extension types were defined: this runs on the threads of the partition spills too (an
// input's batches are prepared on the thread that drives its intake, `SpoolWriter::prepare`).
arrow::Result<std::shared_ptr<arrow::Array>> compact_column(
    const std::shared_ptr<arrow::Array>& column) {
  const auto storage = storage_form(column->type());
  if (storage == column->type()) return arrow::Concatenate({column});
  TELVA_ARROW_ASSIGN_OR_RETURN(
      auto compact, arrow::Concatenate({arrow::MakeArray(retyped(column->data(), storage))}));
  return arrow::MakeArray(retyped(compact->data(), column->type()));
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> ipc_writable(const arrow::RecordBatch& batch) {
  arrow::ArrayVector columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (!holds_union(*batch.schema()->field(i)->type()) || !has_offset(*batch.column_data(i))) {
      continue;
    }
    if (columns.empty()) columns = batch.columns();
    TELVA_ARROW_ASSIGN_OR_RETURN(columns[static_cast<std::size_t>(i)],
                                 compact_column(batch.column(i)));
  }
  if (columns.empty()) return nullptr;
  return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), std::move(columns));
}

}  // namespace telva_arrow::spool
