/*
 * Turns the types of a compared column's two sides into rules for judging and showing its cells,
 * and builds the schemas and column order that go with them. column_rules compares the types
 * through value_domain and may set a float target; prepare_render takes such a target, or none,
 * and yields the array plus the suffix for its texts. The schema and ordering functions work from
 * fields, names and positions and take no part in that path. No state is kept here between calls.
 */
#include "telva_arrow/cells/cell_rules.hpp"

#include <arrow/array.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"
#include "telva_arrow/schema/schema_diff_internal.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {
namespace {

using arrow::Type;

// Takes the first of several fields with the same name, where Schema::GetFieldIndex would report
// none. The pointer belongs to the schema, so the caller must keep the schema alive while using
// it; a missing name gives nullptr.
const arrow::Field* first_field(const arrow::Schema& schema, const std::string& name) {
  for (const auto& f : schema.fields()) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

bool is_float(Type::type id) {
  return id == Type::HALF_FLOAT || id == Type::FLOAT || id == Type::DOUBLE;
}

std::string_view interval_unit_name(Type::type id) {
  switch (id) {
    case Type::INTERVAL_MONTHS:
      return "YearMonth";
    case Type::INTERVAL_DAY_TIME:
      return "DayTime";
    default:
      return "MonthDayNano";
  }
}

}  // namespace

std::uint8_t value_domain(const arrow::DataType& type) {
  const arrow::DataType* t = &hashing::unwrapped_type(type);
  switch (t->id()) {
    case Type::NA:
      return 0;
    // Booleans, integers and floats share one domain, so Int32 against Float64 gives 1 on both
    // sides and is no type change; Int64 against a decimal gives 1 and 2 and is one.
    case Type::BOOL:
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
    case Type::UINT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
      return 1;
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
      return 2;
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::STRING_VIEW:
      return 3;
    case Type::BINARY:
    case Type::FIXED_SIZE_BINARY:
    case Type::LARGE_BINARY:
    case Type::BINARY_VIEW:
      return 4;
    // One number for zoned and zone-less timestamps alike; column_rules checks the zones
    // afterwards, as it does the interval kinds that share 9.
    case Type::TIMESTAMP:
      return 5;
    case Type::DATE32:
    case Type::DATE64:
      return 6;
    case Type::TIME32:
    case Type::TIME64:
      return 7;
    case Type::DURATION:
      return 8;
    case Type::INTERVAL_MONTHS:
    case Type::INTERVAL_DAY_TIME:
    case Type::INTERVAL_MONTH_DAY_NANO:
      return 9;
    default:
      TELVA_UNREACHABLE("value_domain reached " + common::type_display(type) +
                        ", which is not hashable; reject_unhashable_columns must reject it "
                        "before any caller");
  }
}

// The lambda gives no unit for types other than times and timestamps, so two durations of
// different units return false. Time32 in seconds against Time64 in microseconds returns true,
// while a time against a timestamp fails the id comparison whatever the units.
bool units_differ(const arrow::DataType& left, const arrow::DataType& right) {
  const auto unit = [](const arrow::DataType& type) -> std::optional<arrow::TimeUnit::type> {
    switch (type.id()) {
      case Type::TIME32:
      case Type::TIME64:
        return static_cast<const arrow::TimeType&>(type).unit();
      case Type::TIMESTAMP:
        return static_cast<const arrow::TimestampType&>(type).unit();
      default:
        return std::nullopt;
    }
  };
  const arrow::DataType& left_plain = hashing::unwrapped_type(left);
  const arrow::DataType& right_plain = hashing::unwrapped_type(right);
  const auto left_unit = unit(left_plain);
  const auto right_unit = unit(right_plain);
  return left_unit && right_unit &&
         (left_plain.id() == Type::TIMESTAMP) == (right_plain.id() == Type::TIMESTAMP) &&
         *left_unit != *right_unit;
}

ColumnRules column_rules(const arrow::DataType& left, const arrow::DataType& right) {
  ColumnRules rules;
  if (value_domain(left) != value_domain(right)) {
    rules.type_changed = true;
  } else if (left.id() == Type::TIMESTAMP && right.id() == Type::TIMESTAMP) {
    // Arrow marks a zone-less timestamp by an empty zone string. Just the presence of a zone
    // counts: UTC against Europe/Berlin stays a comparison by value.
    const bool left_zoned = !static_cast<const arrow::TimestampType&>(left).timezone().empty();
    const bool right_zoned = !static_cast<const arrow::TimestampType&>(right).timezone().empty();
    rules.type_changed = left_zoned != right_zoned;
  } else if (arrow::is_interval(left.id()) && arrow::is_interval(right.id())) {
    rules.type_changed = left.id() != right.id();
  }
  // Float types of different width share a domain, so their cells are compared by value and the
  // texts must show the difference. As Float64, a Float32 0.1 reads as about 0.1000000015 and can
  // be told from a Float64 0.1.
  if (is_float(left.id()) && is_float(right.id()) && left.id() != right.id()) {
    rules.float_target = arrow::float64();
  }
  rules.units_differ = units_differ(left, right);
  return rules;
}

TableResult<RenderPrepared> prepare_render(const std::shared_ptr<arrow::Array>& array,
                                           const std::shared_ptr<arrow::DataType>& target) {
  RenderPrepared prepared;
  if (target != nullptr) {
    TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
    TELVA_ASSIGN_OR_RETURN(prepared.array, from_arrow(arrow::compute::Cast(
                                               *array, target, arrow::compute::CastOptions::Safe(),
                                               common::serial_exec_context())));
    return prepared;
  }
  prepared.array = array;
  // For a timestamp this views the zone string inside the array's type, which the array keeps
  // alive until the suffix is copied below.
  std::string_view label;
  switch (array->type_id()) {
    case Type::TIMESTAMP:
      label = static_cast<const arrow::TimestampType&>(*array->type()).timezone();
      break;
    case Type::INTERVAL_MONTHS:
    case Type::INTERVAL_DAY_TIME:
    case Type::INTERVAL_MONTH_DAY_NANO:
      label = interval_unit_name(array->type_id());
      break;
    default:
      break;
  }
  // A zone-less timestamp leaves the label empty and so gets no suffix instead of an empty pair of
  // brackets. The 2 counts the brackets: UTC becomes [UTC], 5 bytes.
  if (!label.empty()) {
    prepared.suffix.reserve(label.size() + 2);
    prepared.suffix.push_back('[');
    prepared.suffix.append(label);
    prepared.suffix.push_back(']');
  }
  return prepared;
}

std::shared_ptr<arrow::Schema> cells_changed_schema(const arrow::FieldVector& left_fields,
                                                    const std::vector<std::string>& key) {
  const auto left = arrow::schema(left_fields);
  arrow::FieldVector fields;
  for (const auto& name : key) {
    const arrow::Field* found = first_field(*left, name);
    std::shared_ptr<arrow::DataType> type = found == nullptr ? arrow::null() : found->type();
    if (type->id() == Type::DICTIONARY) {
      type = static_cast<const arrow::DictionaryType&>(*type).value_type();
    }
    fields.push_back(arrow::field(name, std::move(type), /*nullable=*/true));
  }
  fields.push_back(arrow::field("column", arrow::utf8(), /*nullable=*/false));
  fields.push_back(arrow::field("old_value", arrow::utf8(), /*nullable=*/true));
  fields.push_back(arrow::field("new_value", arrow::utf8(), /*nullable=*/true));
  fields.push_back(arrow::field("change", arrow::utf8(), /*nullable=*/false));
  return arrow::schema(std::move(fields));
}

std::shared_ptr<arrow::Schema> projected_schema(const arrow::FieldVector& fields,
                                                const hashing::SideColumns& columns) {
  arrow::FieldVector projected;
  projected.reserve(columns.key_positions.size() + columns.value_positions.size());
  // Keys come first, so value index v lands at the number of keys plus v: with two keys, value 1
  // is field 3.
  for (const auto* positions : {&columns.key_positions, &columns.value_positions}) {
    for (std::size_t p : *positions) {
      TELVA_CHECK(p < fields.size(), "projected position inside the schema");
      projected.push_back(fields[p]);
    }
  }
  return arrow::schema(std::move(projected));
}

TableResult<std::vector<std::size_t>> column_order(const std::vector<std::string>& value_columns,
                                                   const arrow::Schema& left_schema) {
  std::vector<int> positions;
  positions.reserve(value_columns.size());
  for (const auto& name : value_columns) {
    const int position = left_schema.GetFieldIndex(name);
    if (position < 0) {
      // GetFieldIndex also refuses a name that occurs twice, which index_by_name rules out.
      return telva_base::fail(
          TableDiffError::read("no field named " + quoted_column(name) + " in the left schema"));
    }
    positions.push_back(position);
  }
  std::vector<std::size_t> order(value_columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // With value_columns b, c, a and a left schema a, b, c, positions is 1, 2, 0 and order becomes
  // 2, 0, 1. The sort is stable, so a name listed twice keeps its input order.
  std::stable_sort(order.begin(), order.end(), [&positions](std::size_t a, std::size_t b) {
    return positions[a] < positions[b];
  });
  return order;
}

}  // namespace telva_arrow::cells
