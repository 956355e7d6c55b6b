// The schema diff as the result reports it: the kinds of change, one changed column, and the
// nesting limit the diff enforces. The comparison itself is in schema_diff_internal.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telva_arrow::schema {

// The deepest level a type node may have; a column's own type is level 0.
inline constexpr std::uint64_t kMaxTypeDepth = 128;

enum class SchemaChangeKind : std::uint8_t { Added = 0, Removed = 1, TypeChanged = 2 };

// "added", "removed" or "type_changed".
std::string_view change_kind_text(SchemaChangeKind kind) noexcept;

// One changed column. Types are display texts (type_display.hpp) of the declared types, before
// normalisation.
struct SchemaChange {
  std::string column;
  SchemaChangeKind change;
  std::optional<std::string> left_type;   // absent for Added
  std::optional<std::string> right_type;  // absent for Removed
  std::optional<bool> left_nullable;      // absent for Added
  std::optional<bool> right_nullable;     // absent for Removed

  friend bool operator==(const SchemaChange&, const SchemaChange&) = default;
};

}  // namespace telva_arrow::schema
