// Comparison of the two input schemas before any row is read: refusal of types nested too deeply
// and of repeated column names, and the list of added, removed and type-changed columns. Types are
// compared after normalisation, so that physical variants of one logical type (offset widths,
// views, dictionary encoding, list and map spellings, inner field names and nullability) do not
// count as changes.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/schema/schema_diff.hpp"

namespace telva_arrow::schema {

// Column name to that side's field; only for lookups, never iterated. The fields are borrowed
// from the schema, which must outlive the index.
using NameIndex = std::unordered_map<std::string_view, const arrow::Field*>;

// Whether a type nests deeper than `max_depth` levels (its own level is 0). Walks an explicit
// stack. Children: the item field of list-likes and maps (a map's entries struct), every field of
// structs and unions, a dictionary's value type, a run-end encoded type's values, an extension's
// storage type.
bool nested_deeper_than(const arrow::DataType& type, std::uint64_t max_depth);

// `NestingTooDeep` naming the first column, in schema order, whose type nests past
// kMaxTypeDepth.
TableStatus check_depths(const arrow::FieldVector& fields);

// The name index of one side, or `DuplicateColumn` naming the first name that occurs twice.
TableResult<NameIndex> index_by_name(const arrow::FieldVector& fields, Side side);

// The normalised form of a type that passed check_depths (it recurses once per level). Extension
// types normalise as their storage type: they are compared, hashed and rendered as their storage.
std::shared_ptr<arrow::DataType> normalized_type(const std::shared_ptr<arrow::DataType>& type);

// Map<entries (not null): Struct<key: normalized(k) not null, value: normalized(v)>>, unsorted,
// without metadata.
std::shared_ptr<arrow::DataType> canonical_map(const std::shared_ptr<arrow::DataType>& key,
                                               const std::shared_ptr<arrow::DataType>& value);

// Removed and type-changed columns in left order, then added columns in right order.
// Nullability is recorded but never compared; metadata is never compared.
std::vector<SchemaChange> diff_schemas(const arrow::FieldVector& left_fields,
                                       const arrow::FieldVector& right_fields,
                                       const NameIndex& left_index, const NameIndex& right_index);

}  // namespace telva_arrow::schema
