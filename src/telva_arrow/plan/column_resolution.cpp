/*
 * Works out from two schemas and a key list which columns a diff uses and where they sit. The
 * checks report the first offending key or field, while the other functions report no errors and
 * pass over names they cannot find. They therefore rely on the key checks having succeeded.
 * Wherever a position is needed, a repeated column name stands for its first field.
 */
#include "telva_arrow/plan/column_resolution.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <utility>

#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"

namespace telva_arrow::plan {
namespace {

using arrow::Type;

// Scans by hand because Arrow's GetFieldIndex returns -1 for a name that occurs more than once,
// whereas here the first occurrence is wanted. The match is exact and case-sensitive.
int first_index(const arrow::Schema& schema, const std::string& name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

bool is_key(const std::vector<std::string>& key, const std::string& name) {
  return std::find(key.begin(), key.end(), name) != key.end();
}

}  // namespace

TableStatus check_keys(const arrow::Schema& left, const arrow::Schema& right,
                       const std::vector<schema::SchemaChange>& changes,
                       const std::vector<std::string>& key) {
  for (const std::string& name : key) {
    // Asking for all indices lets a repeated name count as present; a single-index lookup would
    // report it as missing.
    if (left.GetAllFieldIndices(name).empty()) {
      return telva_base::fail(TableDiffError::missing_key_column(name, Side::Left));
    }
    if (right.GetAllFieldIndices(name).empty()) {
      return telva_base::fail(TableDiffError::missing_key_column(name, Side::Right));
    }
    // Only a type change disqualifies a key; other kinds of change recorded for it are passed
    // over.
    for (const schema::SchemaChange& change : changes) {
      if (change.change == schema::SchemaChangeKind::TypeChanged && change.column == name) {
        return telva_base::fail(TableDiffError::key_type_mismatch(name));
      }
    }
  }
  return {};
}

TableStatus reject_unhashable_columns(const arrow::FieldVector& fields,
                                      const std::vector<std::string>& key) {
  for (const auto& f : fields) {
    if (hashing::is_hashable(*f->type())) continue;
    // A nested column outside the key may stay, because common_value_columns leaves it out of the
    // row hash. A nested key has no such way out and is refused when it is not hashable.
    if (!is_key(key, f->name()) && hashing::is_nested_column_type(*f->type())) continue;
    return telva_base::fail(
        TableDiffError::unhashable_column(f->name(), common::type_display(*f->type())));
  }
  return {};
}

std::vector<std::string> common_value_columns(const arrow::FieldVector& left_fields,
                                              const arrow::Schema& right_schema,
                                              const std::vector<std::string>& key) {
  std::vector<std::string> names;
  for (const auto& f : left_fields) {
    if (is_key(key, f->name())) continue;
    if (hashing::is_nested_column_type(*f->type())) continue;
    const int right = first_index(right_schema, f->name());
    // The right side is judged by its first field of that name, so a column that is nested on only
    // one side is dropped too. A plain type difference does not exclude a column.
    if (right < 0 || hashing::is_nested_column_type(*right_schema.field(right)->type())) continue;
    names.push_back(f->name());
  }
  // std::string's order is the unsigned byte order.
  std::stable_sort(names.begin(), names.end());
  return names;
}

// For a schema v, id, w with key id and values v, w, the key positions are 1 and the value
// positions 0, 2. A skipped name leaves no gap, so the k-th position belongs to the k-th name only
// if every name exists.
hashing::SideColumns side_columns(const arrow::Schema& schema, const std::vector<std::string>& key,
                                  const std::vector<std::string>& value_columns) {
  hashing::SideColumns columns;
  for (const auto& name : key) {
    const int i = first_index(schema, name);
    if (i >= 0) columns.key_positions.push_back(static_cast<std::size_t>(i));
  }
  for (const auto& name : value_columns) {
    const int i = first_index(schema, name);
    if (i >= 0) columns.value_positions.push_back(static_cast<std::size_t>(i));
  }
  return columns;
}

DupKeySchema dup_key_schema(const arrow::Schema& left, const std::vector<std::string>& key) {
  DupKeySchema out;
  arrow::FieldVector fields;
  for (const auto& name : key) {
    const int i = first_index(left, name);
    std::shared_ptr<arrow::DataType> type = i < 0 ? arrow::null() : left.field(i)->type();
    // Only one level is unwrapped: a dictionary of utf8 gives utf8, but a dictionary whose values
    // are themselves dictionaries stays a dictionary.
    if (type->id() == Type::DICTIONARY) {
      type = static_cast<const arrow::DictionaryType&>(*type).value_type();
    }
    // The field copies the type pointer before the next line moves it; in the other order the
    // field would get a null type.
    fields.push_back(arrow::field(name, type, /*nullable=*/true));
    out.key_types.push_back(std::move(type));
  }
  fields.push_back(arrow::field("left_count", arrow::int64(), /*nullable=*/false));
  fields.push_back(arrow::field("right_count", arrow::int64(), /*nullable=*/false));
  out.schema = arrow::schema(std::move(fields));
  return out;
}

}  // namespace telva_arrow::plan
