// Resolving the key list and the two schemas into the diff's columns, once the schema diff is
// known and before any row is read: the key checks, the refusal of columns the row hash cannot
// encode, the compared value columns, each side's positions of them, and the types the keys
// travel with in the members.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/side_columns.hpp"
#include "telva_arrow/schema/schema_diff.hpp"

namespace telva_arrow::plan {

// Key by key, in order: present on the left, present on the right, not type-changed.
TableStatus check_keys(const arrow::Schema& left, const arrow::Schema& right,
                       const std::vector<schema::SchemaChange>& changes,
                       const std::vector<std::string>& key);

// Refuses the first field (in schema order) that is a key column of an unhashable type, or a
// non-key column of an unhashable type that is not nested: `UnhashableColumn` with the display
// text of the field's own type.
TableStatus reject_unhashable_columns(const arrow::FieldVector& fields,
                                      const std::vector<std::string>& key);

// The compared value columns: left columns that are not keys, not nested on either side and
// present on the right (first field of that name), sorted by name bytes. The row hash covers
// exactly these columns in this order.
std::vector<std::string> common_value_columns(const arrow::FieldVector& left_fields,
                                              const arrow::Schema& right_schema,
                                              const std::vector<std::string>& key);

// For each name, the position of the first field of `schema` with exactly that name; a name the
// schema lacks is left out.
hashing::SideColumns side_columns(const arrow::Schema& schema, const std::vector<std::string>& key,
                                  const std::vector<std::string>& value_columns);

// The duplicate_keys schema and the key types it was made with.
struct DupKeySchema {
  // Per key column: the key name, its key type, nullable, no metadata; then "left_count" and
  // "right_count", Int64 not null; no schema metadata.
  std::shared_ptr<arrow::Schema> schema;
  // Per key column: the left field's type with one Dictionary level replaced by its value type;
  // Null when the left schema has no such field.
  std::vector<std::shared_ptr<arrow::DataType>> key_types;
};

DupKeySchema dup_key_schema(const arrow::Schema& left, const std::vector<std::string>& key);

}  // namespace telva_arrow::plan
