// The rows of a member batch as JSON row objects: one object per row, mapping each column name to
// JSON null or to the cell's canonical text (SideRenderer with the display options the cell
// comparison gives the column, so the same text cells_changed shows). Every non-null cell is a
// string, numbers and booleans included: an Int64 count of 2 is "2".
//
// A cell is null when the value it stands for is null, not only when its column's own validity
// says so: Arrow C++ keeps a dictionary value, a run-end encoded value and a union member's value
// behind a cell that is itself valid (a valid index pointing at a null dictionary entry, a run
// whose value is null, a member slot that is null). Those cells are JSON null, as the hashing sees
// them, never the renderer's empty text, which would read as a real empty string.
#pragma once

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/output/compact_json_writer.hpp"

namespace telva_arrow::output {

// The most row objects one document may embed (all members together), and the most rows
// rows_to_json converts from one batch: the whole document is built in memory.
inline constexpr std::uint64_t kJsonRowCap = 10'000;

// The row objects of one batch, in row order. Member names are in ascending byte order and
// unique: of two columns with one name, the later column's cell is kept.
class RowObjects {
 public:
  std::size_t num_rows() const noexcept { return num_rows_; }
  const std::vector<std::string>& names() const noexcept { return names_; }
  // Absent for JSON null.
  const std::optional<std::string>& cell(std::size_t row, std::size_t member) const {
    return cells_[row * names_.size() + member];
  }

  // Writes the rows as one JSON array of objects.
  TableStatus write(CompactJsonWriter& writer) const;

 private:
  friend TableResult<RowObjects> rows_to_json(const arrow::RecordBatch& batch,
                                              const std::vector<std::string>& unit_named);

  std::vector<std::string> names_;
  std::size_t num_rows_ = 0;
  std::vector<std::optional<std::string>> cells_;  // row-major, names_.size() per row
};

// `JsonRowCap` for a batch of more than kJsonRowCap rows, before anything else. Then one
// renderer per column, built before any row is rendered (a column that cannot be rendered fails
// even when the batch is empty), and the rows, columns in schema order; the first `Read` or
// `Render` error is returned. The columns named in `unit_named` (compared columns whose sides hold
// times or timestamps of different units, `cells::units_differ`) name the unit of an out-of-range
// value, as cells_changed does for them.
TableResult<RowObjects> rows_to_json(const arrow::RecordBatch& batch,
                                     const std::vector<std::string>& unit_named = {});

}  // namespace telva_arrow::output
