/*
 * Compares two column lists by name and normalised type. `index_by_name` gives each side the
 * lookup that `diff_schemas` uses from the other side, and rejects repeated names, which would
 * make a match ambiguous. `normalized_type` and `canonical_map` call each other down through
 * nested types, so `check_depths`, run before them, bounds that recursion.
 */
#include "telva_arrow/schema/schema_diff_internal.hpp"

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <utility>

#include "telva_arrow/common/type_display.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::schema {
namespace {

using arrow::Type;

// The types one level below `type`.
template <class Visit>
void for_each_child_type(const arrow::DataType& type, Visit visit) {
  // Of a dictionary or run-end encoded type only the values are followed, since indices and run
  // ends are plain integers and cannot nest. Types not listed here count as leaves.
  switch (type.id()) {
    case Type::LIST:
    case Type::LARGE_LIST:
    case Type::LIST_VIEW:
    case Type::LARGE_LIST_VIEW:
    case Type::FIXED_SIZE_LIST:
    case Type::MAP:
    case Type::STRUCT:
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION:
      for (const auto& f : type.fields()) visit(*f->type());
      return;
    case Type::DICTIONARY:
      visit(*static_cast<const arrow::DictionaryType&>(type).value_type());
      return;
    case Type::RUN_END_ENCODED:
      visit(*static_cast<const arrow::RunEndEncodedType&>(type).value_type());
      return;
    case Type::EXTENSION:
      visit(*static_cast<const arrow::ExtensionType&>(type).storage_type());
      return;
    default:
      return;
  }
}

// Gives every rebuilt list the same child name and nullability, so that lists differing only in
// those compare equal.
std::shared_ptr<arrow::Field> item_field(std::shared_ptr<arrow::DataType> type) {
  return arrow::field("item", std::move(type), /*nullable=*/true);
}

}  // namespace

std::string_view change_kind_text(SchemaChangeKind kind) noexcept {
  switch (kind) {
    case SchemaChangeKind::Added:
      return "added";
    case SchemaChangeKind::Removed:
      return "removed";
    case SchemaChangeKind::TypeChanged:
      return "type_changed";
  }
  return "";
}

bool nested_deeper_than(const arrow::DataType& type, std::uint64_t max_depth) {
  // An explicit stack keeps a very deep type from exhausting the call stack. The column's own type
  // is level 0: with a `max_depth` of 2, a list of lists of integers reaches level 2 and passes,
  // and one more list around it fails. The raw pointers stay valid because each parent type owns
  // its children.
  std::vector<std::pair<const arrow::DataType*, std::uint64_t>> stack{{&type, 0}};
  while (!stack.empty()) {
    // Copied, not referenced: the pop destroys the entry, and the pushes below may reallocate the
    // stack.
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (level > max_depth) return true;
    for_each_child_type(
        *node, [&](const arrow::DataType& child) { stack.emplace_back(&child, level + 1); });
  }
  return false;
}

TableStatus check_depths(const arrow::FieldVector& fields) {
  for (const auto& f : fields) {
    if (nested_deeper_than(*f->type(), kMaxTypeDepth)) {
      return telva_base::fail(TableDiffError::nesting_too_deep(f->name(), kMaxTypeDepth));
    }
  }
  return {};
}

TableResult<NameIndex> index_by_name(const arrow::FieldVector& fields, Side side) {
  NameIndex index;
  index.reserve(fields.size());
  for (const auto& f : fields) {
    // `emplace` leaves an existing entry alone and reports it, so columns a, b, a fail at the
    // second a. The index holds raw field pointers, so the fields must outlive it.
    if (!index.emplace(f->name(), f.get()).second) {
      return telva_base::fail(TableDiffError::duplicate_column(f->name(), side));
    }
  }
  return index;
}

std::shared_ptr<arrow::DataType> canonical_map(const std::shared_ptr<arrow::DataType>& key,
                                               const std::shared_ptr<arrow::DataType>& value) {
  // Fixed field names, fixed nullability and unsorted keys make maps that differ only in those
  // equal.
  return std::make_shared<arrow::MapType>(arrow::field("key", normalized_type(key), false),
                                          arrow::field("value", normalized_type(value), true),
                                          /*keys_sorted=*/false);
}

std::shared_ptr<arrow::DataType> normalized_type(const std::shared_ptr<arrow::DataType>& input) {
  std::shared_ptr<arrow::DataType> t = input;
  // A loop, because wrappers can stack: an extension type stored as a dictionary of large strings
  // unwraps twice, then becomes utf8 below.
  while (t->id() == Type::DICTIONARY || t->id() == Type::EXTENSION) {
    t = t->id() == Type::DICTIONARY ? static_cast<const arrow::DictionaryType&>(*t).value_type()
                                    : static_cast<const arrow::ExtensionType&>(*t).storage_type();
  }
  switch (t->id()) {
    case Type::BINARY:
    case Type::LARGE_BINARY:
    case Type::BINARY_VIEW:
      return arrow::binary();
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::STRING_VIEW:
      return arrow::utf8();
    case Type::LIST:
    case Type::LARGE_LIST:
    case Type::LIST_VIEW:
    case Type::LARGE_LIST_VIEW: {
      const auto& item = t->field(0)->type();
      // A list of two-field structs named key and value, with a nullable key, counts as a map, so
      // it equals a MAP column with the same key and value types. With a non-nullable key it stays
      // a list of structs.
      if (item->id() == Type::STRUCT && item->num_fields() == 2 &&
          item->field(0)->name() == "key" && item->field(0)->nullable() &&
          item->field(1)->name() == "value") {
        return canonical_map(item->field(0)->type(), item->field(1)->type());
      }
      return arrow::list(item_field(normalized_type(item)));
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& fsl = static_cast<const arrow::FixedSizeListType&>(*t);
      // The size is kept, so lists of 3 and of 4 items remain different types.
      return arrow::fixed_size_list(item_field(normalized_type(fsl.value_type())), fsl.list_size());
    }
    case Type::STRUCT: {
      arrow::FieldVector fields;
      fields.reserve(t->num_fields());
      for (const auto& f : t->fields()) {
        // Name and order of the fields still count; nullability is levelled, and the new field
        // carries no metadata.
        fields.push_back(arrow::field(f->name(), normalized_type(f->type()), true));
      }
      return arrow::struct_(std::move(fields));
    }
    case Type::MAP: {
      const auto& entries = t->field(0)->type();
      if (entries->id() == Type::STRUCT && entries->num_fields() == 2) {
        return canonical_map(entries->field(0)->type(), entries->field(1)->type());
      }
      return t;
    }
    // Returned as declared, children included: a run-end encoded or union type is not normalised
    // inside.
    default:
      return t;
  }
}

std::vector<SchemaChange> diff_schemas(const arrow::FieldVector& left_fields,
                                       const arrow::FieldVector& right_fields,
                                       const NameIndex& left_index, const NameIndex& right_index) {
  // Removed and changed columns come first, in left order, then added ones in right order. From a:
  // int32, b: utf8 to b: large_utf8, c: int64 the result is a removed, c added, and nothing for b.
  std::vector<SchemaChange> changes;
  for (const auto& left : left_fields) {
    const auto found = right_index.find(left->name());
    if (found == right_index.end()) {
      changes.push_back(SchemaChange{left->name(), SchemaChangeKind::Removed,
                                     common::type_display(*left->type()), std::nullopt,
                                     left->nullable(), std::nullopt});
      continue;
    }
    const arrow::Field& right = *found->second;
    // The comparison uses normalised types but the record shows the declared ones. A column whose
    // nullability alone changed yields no record.
    if (!normalized_type(left->type())
             ->Equals(*normalized_type(right.type()), /*check_metadata=*/true)) {
      changes.push_back(SchemaChange{
          left->name(), SchemaChangeKind::TypeChanged, common::type_display(*left->type()),
          common::type_display(*right.type()), left->nullable(), right.nullable()});
    }
  }
  for (const auto& right : right_fields) {
    if (left_index.find(right->name()) == left_index.end()) {
      changes.push_back(SchemaChange{right->name(), SchemaChangeKind::Added, std::nullopt,
                                     common::type_display(*right->type()), std::nullopt,
                                     right->nullable()});
    }
  }
  return changes;
}

}  // namespace telva_arrow::schema
