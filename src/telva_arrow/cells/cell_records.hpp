// Changed cells as records, their total order and the cells_changed batch made from them. Shared
// by the sequential and the partitioned cell diff, which must produce identical batches.
//
// A record is one changed cell of one left changed row: its column (by ordinal), the change kind,
// the two rendered texts and the row's index among the left changed rows. Records are ordered by
// the key tuple of their row (key cells rendered as text, compared key column by key column: an
// absent text before any present one, present texts by unsigned bytes, a proper prefix first),
// then by column ordinal, then by row.
#pragma once

#include <arrow/array.h>
#include <arrow/array/builder_binary.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/cells/side_renderer.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"

namespace telva_arrow::cells {

enum class ChangeKind : std::uint8_t { ValueChanged, TypeChanged, BecameNull, BecameNonNull };

// "value_changed", "type_changed", "became_null" or "became_non_null".
std::string_view change_kind_text(ChangeKind kind) noexcept;

// The most bytes an Arrow Utf8 column (32-bit offsets) can hold.
inline constexpr std::uint64_t kMaxUtf8ColumnBytes = 2'147'483'647;

// `Read` naming the limit when `bytes` of text would not fit one Utf8 column of cells_changed:
// refused before the column is built, rather than letting its 32-bit offsets wrap.
TableStatus check_text_column_bytes(std::string_view column_name, std::uint64_t bytes);

// A text inside a CellRecords' arena, or absent.
struct TextRef {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool present = false;
};

struct CellRecord {
  std::uint32_t row = 0;      // index among the left changed rows, in left input order
  std::uint32_t ordinal = 0;  // the column's ordinal (its rank by left schema position)
  ChangeKind change = ChangeKind::ValueChanged;
  TextRef old_value;  // absent for became_non_null
  TextRef new_value;  // absent for became_null
};

// A list of records with their texts in one arena, so that no record owns an allocation.
class CellRecords {
 public:
  std::vector<CellRecord>& records() noexcept { return records_; }
  const std::vector<CellRecord>& records() const noexcept { return records_; }
  std::size_t size() const noexcept { return records_.size(); }

  std::optional<std::string_view> text(const TextRef& ref) const noexcept {
    if (!ref.present) return std::nullopt;
    return std::string_view(texts_).substr(ref.offset, ref.size);
  }

  // Appends a record; the texts are copied into the arena.
  void append(std::uint32_t row, std::uint32_t ordinal, ChangeKind change,
              const std::optional<std::string>& old_value,
              const std::optional<std::string>& new_value);

 private:
  TextRef store(const std::optional<std::string>& text);

  std::vector<CellRecord> records_;
  std::string texts_;
};

// One compared column of a cell diff, prepared once from both sides' decoded values: what the
// change rules need to judge a pair of cells and render it.
struct ComparedColumn {
  std::string name;
  std::uint32_t ordinal = 0;
  ColumnRules rules;
  std::shared_ptr<arrow::Array> left_values;   // decoded
  std::shared_ptr<arrow::Array> right_values;  // decoded
  RenderPrepared left_render;
  RenderPrepared right_render;
};

// Prepares both sides of one column (decoded arrays) for comparison and rendering.
TableResult<ComparedColumn> compared_column(std::string name, std::uint32_t ordinal,
                                            std::shared_ptr<arrow::Array> left_values,
                                            std::shared_ptr<arrow::Array> right_values);

// A cell is null when its array's type is Null or the cell is null.
bool is_null_cell(const arrow::Array& values, std::int64_t row);

// The renderers of one column's two sides, built over the prepared arrays.
struct ColumnRenderers {
  SideRenderer left;
  SideRenderer right;
};
TableResult<ColumnRenderers> column_renderers(const ComparedColumn& column);

// The change rule for left cell i and right cell j of a compared column: nothing when both are
// null or both are non-null with equal cell hashes; otherwise the change kind.
TableResult<std::optional<ChangeKind>> judge_cells(const ComparedColumn& column,
                                                   const hashing::RowHasher& hasher, std::int64_t i,
                                                   std::int64_t j);

// Renders a judged change (texts plus the sides' suffixes, absent on the null side), checks that a
// value change does not render alike, and appends the record with `row`.
TableStatus record_change(CellRecords& out, const ComparedColumn& column,
                          const ColumnRenderers& renderers, ChangeKind change, std::int64_t i,
                          std::int64_t j, std::uint32_t row);

// The rendered key tuples of the left changed rows: per key column, one optional text per row.
class KeyTuples {
 public:
  std::size_t rows() const noexcept { return rows_; }
  // Compares the key tuples of two rows: negative, zero or positive.
  int compare(std::size_t a, std::size_t b) const noexcept;

  // Per row, its rank in key-tuple order; rows with equal tuples share a rank.
  std::vector<std::uint32_t> ranks() const;

 private:
  friend TableResult<KeyTuples> render_key_tuples(const arrow::ArrayVector&,
                                                  const std::vector<std::string>&);
  struct Column {
    std::string texts;
    std::vector<std::uint64_t> offsets;  // rows + 1 entries
    std::vector<bool> present;
  };
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

// Renders the key columns of the left changed rows (row i = left changed row i), key column by
// key column: decoded, prepared without a target, rendered without the suffix; a null cell is
// absent. `names` label rendering errors.
TableResult<KeyTuples> render_key_tuples(const arrow::ArrayVector& key_columns,
                                         const std::vector<std::string>& names);

// Sorts the records into their total order: key tuple of the row (by `ranks`), ordinal, row.
void sort_records(CellRecords& records, const std::vector<std::uint32_t>& ranks);

// A Utf8 array of `count` optional texts (`text_of(i)`, called twice per entry), refused with
// `Read` (check_text_column_bytes) before anything is built when the texts would not fit.
template <class TextOf>
TableResult<std::shared_ptr<arrow::Array>> utf8_column(std::string_view column_name,
                                                       std::size_t count, TextOf&& text_of) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> text = text_of(i);
    if (text) bytes += text->size();
  }
  TELVA_RETURN_NOT_OK(check_text_column_bytes(column_name, bytes));
  arrow::StringBuilder builder;
  TELVA_RETURN_NOT_OK(from_arrow(builder.Reserve(static_cast<std::int64_t>(count))));
  TELVA_RETURN_NOT_OK(from_arrow(builder.ReserveData(static_cast<std::int64_t>(bytes))));
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> text = text_of(i);
    if (text) {
      builder.UnsafeAppend(*text);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  TELVA_RETURN_NOT_OK(from_arrow(builder.Finish(&out)));
  return out;
}

// Per key type, the left changed rows' key column (row i = left changed row i) decoded, cast to
// the key type and gathered at `rows`.
TableResult<arrow::ArrayVector> gather_key_columns(
    const arrow::ArrayVector& key_columns,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
    const std::vector<std::uint32_t>& rows);

// The cells_changed batch from the sorted records: per key column, the left changed rows' key
// column (row i = left changed row i) decoded, cast to its key type and gathered by each record's
// row; then the column names (`names_by_ordinal`), old and new texts, and change kinds. A text
// column past kMaxUtf8ColumnBytes is `Read` naming the limit, before anything is built.
TableResult<std::shared_ptr<arrow::RecordBatch>> build_cells_changed(
    const std::shared_ptr<arrow::Schema>& schema, const arrow::ArrayVector& key_columns,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types, const CellRecords& records,
    const std::vector<std::string>& names_by_ordinal);

}  // namespace telva_arrow::cells
