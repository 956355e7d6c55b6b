// The rules both cell-diff paths share, so that the sequential and the partitioned path produce
// identical cells_changed batches: which columns are compared and in what order, when a change
// is a type change, how the two sides' cells are prepared for rendering, and the schemas of the
// cells_changed member and of a side's changed rows.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/side_columns.hpp"

namespace telva_arrow::cells {

// A small number per data type; only equality matters: two types compare by value exactly when
// their domains agree. Dictionaries take their value type's domain, extensions their storage's.
// A type the row hash cannot encode is an internal invariant failure.
std::uint8_t value_domain(const arrow::DataType& type);

// The comparison state of one compared column, from both sides' decoded types.
struct ColumnRules {
  // Domains differ; or both are timestamps and exactly one has a zone; or both are intervals of
  // different units.
  bool type_changed = false;
  // Float64 when both types are floating point and differ: both sides render as Float64.
  std::shared_ptr<arrow::DataType> float_target;
  // Both sides are times (Time32 or Time64), or both timestamps, of different units: they compare
  // by value, and the renderers name the unit of a value Arrow shows only by its stored number.
  bool units_differ = false;
};

ColumnRules column_rules(const arrow::DataType& left, const arrow::DataType& right);

// Whether a compared column's two sides, through dictionaries and extension types, are times
// (Time32 or Time64), or both timestamps, of different units (`ColumnRules::units_differ`). Every
// member that shows such a column names the unit of a value Arrow shows only by its stored number,
// so that the column reads alike in cells_changed and in the JSON rows.
bool units_differ(const arrow::DataType& left, const arrow::DataType& right);

// An array ready for its SideRenderer and the text appended to every rendered cell.
struct RenderPrepared {
  std::shared_ptr<arrow::Array> array;
  std::string suffix;
};

// With a target: the array cast to it, no suffix. Without one: a zoned timestamp unchanged, its
// zone between square brackets as suffix; an interval unchanged, its unit ("YearMonth",
// "DayTime", "MonthDayNano") between square brackets; anything else unchanged, no suffix.
//
// A zoned timestamp is not cast to a zone-less one first: Arrow C++'s formatter writes a zoned
// value as its UTC time marked "Z" ("2023-10-29 00:30:00.000Z"), so every text names its instant
// ("...Z[Europe/Berlin]"); a local wall-clock form would show the two instants of a
// daylight-saving change-back hour alike.
TableResult<RenderPrepared> prepare_render(const std::shared_ptr<arrow::Array>& array,
                                           const std::shared_ptr<arrow::DataType>& target);

// The cells_changed schema: one field per key column (key name, the key type: the left type with
// one dictionary level removed, Null when the left lacks it; nullable; no metadata), then
// "column" Utf8 not null, "old_value" Utf8, "new_value" Utf8, "change" Utf8 not null.
std::shared_ptr<arrow::Schema> cells_changed_schema(const arrow::FieldVector& left_fields,
                                                    const std::vector<std::string>& key);

// A side's fields at its key positions, then at its value positions, unchanged; no metadata.
std::shared_ptr<arrow::Schema> projected_schema(const arrow::FieldVector& fields,
                                                const hashing::SideColumns& columns);

// The value indexes (positions in `value_columns`) ordered by their column's position in the left
// schema: entry k is the value index of the column with ordinal k. A name the left schema lacks
// is `Read`.
TableResult<std::vector<std::size_t>> column_order(const std::vector<std::string>& value_columns,
                                                   const arrow::Schema& left_schema);

}  // namespace telva_arrow::cells
