// The canonical text of one cell: what the cell comparison shows as old and new values, what
// orders cell records by key, and what the JSON rows hold.
//
// Two forms, chosen once per column:
// - duration form, for a column whose own type is Duration: ISO 8601 in seconds only,
//   "-"? "PT" whole-seconds ("." fraction without trailing zeros)? "S", computed exactly from the
//   value scaled to nanoseconds in 128 bits (90 s -> "PT90S", -1 ms -> "-PT0.001S");
// - formatter form, for every other column (a dictionary of durations included): Arrow C++'s own
//   value formatters (arrow/util/formatting.h), so users read what pyarrow prints for the value:
//     Boolean "true"/"false"; integers in decimal; floats in the shortest text that reads back as
//     the same value ("0.1", "1e+20", "-0", "nan", "inf"); decimals with their scale ("1.50");
//     Date32 "2024-01-31"; timestamps "2024-01-31 12:00:00.000" (+ "Z" when zoned); times
//     "12:00:00.000"; intervals "3M", "1d2ms", "1M2d3ns"; durations inside a dictionary as the
//     plain stored integer; values past the calendar's range "<value out of range: N>".
//     Strings are written as they are; binary values as upper-case hexadecimal (as Arrow C++
//     prints them).
//   Porting choices where Arrow C++'s own display would hide a difference the hash sees (which
//   would fail the whole diff with `IdenticalRendering`): a Date64 that is not a whole day shows
//   its time of day the way a millisecond timestamp does ("1970-01-01 00:00:00.001"), since
//   Arrow C++ shows only the date. A time outside the day or a timestamp past the calendar, which
//   Arrow C++ shows as its stored number alone, names its unit where the column's two sides hold
//   different units ("<value out of range: -5 ms>"; see DisplayOptions), in cells_changed and in
//   the JSON rows of every member alike.
//   Nested values (rendered only for the JSON rows of rows that hold them; never hashed):
//   lists "[1, 2, null]", structs "{a: 1, b: \"x\"}", maps "{\"k\": 1}", unions as their
//   member's value, run-end encoded and dictionary values as the value they stand for; inside
//   them strings are quoted (backslash before '"' and '\') and nulls read "null".
// Extension arrays render as their storage.
//
// Injectivity: within one column, and across the two sides of a compared column with the options
// the cell diff gives them, two cells with different cell hashes never render alike (a property
// test checks it for every hashable type and every pair of types compared by value).
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::cells {

// Display options of the formatter form. Every caller keeps the null text empty.
struct DisplayOptions {
  std::string null_text;
  // Set for a compared column whose two sides hold times, or timestamps, of different units (by
  // the cell diff, and by the JSON rows of the members that show the column): a value Arrow shows
  // as "<value out of range: N>" then reads "<value out of range: N unit>" ("s", "ms", "us",
  // "ns"), so that -5 ms and -5 us stay apart.
  bool unit_out_of_range = false;
};

class CellFormatter;

class SideRenderer {
 public:
  // A renderer for `column` (kept alive by the renderer). A type the formatter form cannot show
  // is `Read`.
  static TableResult<SideRenderer> make(std::shared_ptr<arrow::Array> column,
                                        const DisplayOptions& options = {});

  SideRenderer(SideRenderer&&) noexcept;
  SideRenderer& operator=(SideRenderer&&) noexcept;
  ~SideRenderer();

  // The canonical text of the cell at `row`; a formatting failure is `Render` naming `column_name`.
  // Callers decide about null cells first: the duration form ignores validity, the formatter form
  // writes the null text for a null cell.
  TableResult<std::string> render(std::int64_t row, std::string_view column_name) const;

  bool duration_form() const noexcept { return formatter_ == nullptr; }

 private:
  SideRenderer() = default;

  std::shared_ptr<arrow::Array> column_;
  std::unique_ptr<CellFormatter> formatter_;  // null in the duration form
  std::string null_text_;
};

// The duration form of a stored value in `unit`.
std::string render_duration(std::int64_t value, arrow::TimeUnit::type unit);

// `IdenticalRendering` when a "value_changed" cell rendered alike on both sides (both texts
// absent, or equal bytes); every other change kind passes.
TableStatus check_distinct_renderings(std::string_view change,
                                      const std::optional<std::string>& old_text,
                                      const std::optional<std::string>& new_text,
                                      std::string_view column_name);

}  // namespace telva_arrow::cells
