/*
 * Finds the cells that differ between paired rows and builds the table that lists them.
 * compared_column prepares two columns, judge_cells decides whether a pair of cells changed, and
 * record_change renders the change into CellRecords. Separately, render_key_tuples turns the key
 * columns into texts whose ranks give sort_records its row order. build_cells_changed then writes
 * the records in the order they stand, so sorting has to come before it. A record's `row` links
 * the steps: it indexes both the ranks and the key columns.
 */
#include "telva_arrow/cells/cell_records.hpp"

#include <arrow/array.h>
#include <arrow/array/builder_binary.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {

// The limit itself still passes; one byte more is refused. Arrow's Utf8 arrays address their text
// with signed 32-bit offsets, so a larger column could not be built.
TableStatus check_text_column_bytes(std::string_view column_name, std::uint64_t bytes) {
  if (bytes <= kMaxUtf8ColumnBytes) return {};
  return telva_base::fail(TableDiffError::read(
      "the " + quoted_column(column_name) + " column of the cells_changed member would hold " +
      std::to_string(bytes) + " bytes of text, more than the " +
      std::to_string(kMaxUtf8ColumnBytes) +
      " bytes an Arrow Utf8 column can address; diff the tables in parts"));
}

std::string_view change_kind_text(ChangeKind kind) noexcept {
  switch (kind) {
    case ChangeKind::ValueChanged:
      return "value_changed";
    case ChangeKind::TypeChanged:
      return "type_changed";
    case ChangeKind::BecameNull:
      return "became_null";
    case ChangeKind::BecameNonNull:
      return "became_non_null";
  }
  return "value_changed";
}

// Texts are kept back to back in one string and referred to by position, because appending may
// reallocate the string and would invalidate pointers into it. The position is taken before the
// append, when the size is still the start of the new text. An empty text is stored as present
// with size 0, which is not the same as an absent one.
TextRef CellRecords::store(const std::optional<std::string>& text) {
  if (!text) return TextRef{};
  TextRef ref{texts_.size(), text->size(), true};
  texts_.append(*text);
  return ref;
}

void CellRecords::append(std::uint32_t row, std::uint32_t ordinal, ChangeKind change,
                         const std::optional<std::string>& old_value,
                         const std::optional<std::string>& new_value) {
  CellRecord record;
  record.row = row;
  record.ordinal = ordinal;
  record.change = change;
  record.old_value = store(old_value);
  record.new_value = store(new_value);
  records_.push_back(record);
}

TableResult<ComparedColumn> compared_column(std::string name, std::uint32_t ordinal,
                                            std::shared_ptr<arrow::Array> left_values,
                                            std::shared_ptr<arrow::Array> right_values) {
  ComparedColumn column;
  column.name = std::move(name);
  column.ordinal = ordinal;
  // The rules come from both types together, and both sides are then prepared with the same float
  // target, so their texts are comparable. The arrays are moved into the column only at the end,
  // since the steps before still read them.
  column.rules = column_rules(*left_values->type(), *right_values->type());
  TELVA_ASSIGN_OR_RETURN(column.left_render,
                         prepare_render(left_values, column.rules.float_target));
  TELVA_ASSIGN_OR_RETURN(column.right_render,
                         prepare_render(right_values, column.rules.float_target));
  column.left_values = std::move(left_values);
  column.right_values = std::move(right_values);
  return column;
}

bool is_null_cell(const arrow::Array& values, std::int64_t row) {
  // A null-typed array has no validity bitmap to consult, so its type alone settles the answer.
  return values.type_id() == arrow::Type::NA || values.IsNull(row);
}

TableResult<ColumnRenderers> column_renderers(const ComparedColumn& column) {
  DisplayOptions options;
  options.unit_out_of_range = column.rules.units_differ;
  TELVA_ASSIGN_OR_RETURN(auto left, SideRenderer::make(column.left_render.array, options));
  TELVA_ASSIGN_OR_RETURN(auto right, SideRenderer::make(column.right_render.array, options));
  return ColumnRenderers{std::move(left), std::move(right)};
}

// Compares left row `i` with right row `j`; an empty result means no change. Nulls are settled
// first, so the hashes are taken of two non-null cells only, and two nulls count as equal whatever
// their types. A differing column type is not a change by itself: it only selects TypeChanged over
// ValueChanged once the hashes differ.
TableResult<std::optional<ChangeKind>> judge_cells(const ComparedColumn& column,
                                                   const hashing::RowHasher& hasher, std::int64_t i,
                                                   std::int64_t j) {
  const bool left_null = is_null_cell(*column.left_values, i);
  const bool right_null = is_null_cell(*column.right_values, j);
  if (left_null && right_null) return std::optional<ChangeKind>();
  if (left_null) return std::optional<ChangeKind>(ChangeKind::BecameNonNull);
  if (right_null) return std::optional<ChangeKind>(ChangeKind::BecameNull);
  TELVA_ASSIGN_OR_RETURN(const u128 left_hash, hashing::cell_hash(hasher, *column.left_values, i));
  TELVA_ASSIGN_OR_RETURN(const u128 right_hash,
                         hashing::cell_hash(hasher, *column.right_values, j));
  if (left_hash == right_hash) return std::optional<ChangeKind>();
  return std::optional<ChangeKind>(column.rules.type_changed ? ChangeKind::TypeChanged
                                                             : ChangeKind::ValueChanged);
}

// Renders the sides that hold a value: BecameNonNull has no old text and BecameNull no new one.
// `i` and `j` address the two value arrays, while `row` is what the record keeps for ranking and
// for picking its key values.
TableStatus record_change(CellRecords& out, const ComparedColumn& column,
                          const ColumnRenderers& renderers, ChangeKind change, std::int64_t i,
                          std::int64_t j, std::uint32_t row) {
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  if (change != ChangeKind::BecameNonNull) {
    TELVA_ASSIGN_OR_RETURN(old_value, renderers.left.render(i, column.name));
    old_value->append(column.left_render.suffix);
  }
  if (change != ChangeKind::BecameNull) {
    TELVA_ASSIGN_OR_RETURN(new_value, renderers.right.render(j, column.name));
    new_value->append(column.right_render.suffix);
  }
  // Checked before the append, so a refused pair of texts leaves no record behind.
  TELVA_RETURN_NOT_OK(
      check_distinct_renderings(change_kind_text(change), old_value, new_value, column.name));
  out.append(row, column.ordinal, change, old_value, new_value);
  return {};
}

// Orders two rows column by column, and the first column that differs decides. An absent text
// sorts before any present one, the empty text included, and two absent texts count as equal. So
// (absent, "z") comes before ("", "a").
int KeyTuples::compare(std::size_t a, std::size_t b) const noexcept {
  for (const Column& column : columns_) {
    const bool pa = column.present[a];
    const bool pb = column.present[b];
    if (!pa || !pb) {
      if (pa != pb) return pa ? 1 : -1;
      continue;
    }
    const std::string_view ta(column.texts.data() + column.offsets[a],
                              column.offsets[a + 1] - column.offsets[a]);
    const std::string_view tb(column.texts.data() + column.offsets[b],
                              column.offsets[b + 1] - column.offsets[b]);
    // char_traits<char>::compare compares as unsigned char, a proper prefix first.
    const int c = ta.compare(tb);
    if (c != 0) return c;
  }
  return 0;
}

// Gives each row the dense rank of its key tuple; rows with equal tuples share a rank and no rank
// is skipped. First key texts "b", "a", "b" in a single-column key give ranks 1, 0, 1.
std::vector<std::uint32_t> KeyTuples::ranks() const {
  // The sort runs on the diff worker alone, so it is kept cheap: each row carries the first eight
  // bytes of its first key text, big-endian and zero-padded, which orders two rows exactly as
  // their texts do whenever the two prefixes differ (a proper prefix pads with zeros, so it sorts
  // first); only rows with equal prefixes reach the full comparison of their tuples.
  struct Entry {
    std::uint64_t prefix;  // 0 for an absent first text, which sorts before any present one
    bool present;
    std::uint32_t row;
  };
  std::vector<Entry> order(rows_);
  for (std::size_t row = 0; row < rows_; ++row) {
    Entry& entry = order[row];
    entry.row = static_cast<std::uint32_t>(row);
    entry.present = !columns_.empty() && columns_[0].present[row];
    entry.prefix = 0;
    if (!entry.present) continue;
    const Column& column = columns_[0];
    const std::size_t begin = column.offsets[row];
    const std::size_t size = std::min<std::size_t>(column.offsets[row + 1] - begin, 8);
    for (std::size_t k = 0; k < size; ++k) {
      // The first byte lands in the top eight bits and the eighth in the lowest: "ab" becomes
      // 0x6162000000000000. The cast to unsigned char makes bytes from 0x80 up sort above ASCII,
      // as the full comparison does.
      entry.prefix |= std::uint64_t{static_cast<unsigned char>(column.texts[begin + k])}
                      << (56 - 8 * k);
    }
  }
  std::sort(order.begin(), order.end(), [this](const Entry& a, const Entry& b) {
    // True when `a` is the absent one, which puts absent texts first, as in compare.
    if (a.present != b.present) return b.present;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = compare(a.row, b.row);
    // The row number fixes the order among equal tuples; it does not affect the ranks, which such
    // rows share.
    return c != 0 ? c < 0 : a.row < b.row;
  });
  std::vector<std::uint32_t> ranks(rows_);
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0) {
      const Entry& before = order[k - 1];
      const Entry& entry = order[k];
      // Equal prefixes do not prove equal tuples: the texts may differ after eight bytes or in a
      // later key column, and "a" pads to the same prefix as "a" followed by a zero byte. The full
      // comparison therefore has the last word.
      if (before.present != entry.present || before.prefix != entry.prefix ||
          compare(before.row, entry.row) != 0) {
        ++rank;
      }
    }
    ranks[order[k].row] = rank;
  }
  return ranks;
}

// Renders each key column into one joined text with row count + 1 offsets, so that row r spans
// offsets[r] to offsets[r + 1]. The row count comes from the first column, and the others must be
// at least as long. A column beyond the end of `names` is rendered under an empty name.
TableResult<KeyTuples> render_key_tuples(const arrow::ArrayVector& key_columns,
                                         const std::vector<std::string>& names) {
  KeyTuples tuples;
  tuples.rows_ = key_columns.empty() ? 0 : static_cast<std::size_t>(key_columns[0]->length());
  for (std::size_t c = 0; c < key_columns.size(); ++c) {
    TELVA_ASSIGN_OR_RETURN(auto values, hashing::decoded(key_columns[c]));
    TELVA_ASSIGN_OR_RETURN(auto prepared, prepare_render(values, nullptr));
    TELVA_ASSIGN_OR_RETURN(auto renderer, SideRenderer::make(prepared.array));
    const std::string_view name = c < names.size() ? std::string_view(names[c]) : "";
    KeyTuples::Column column;
    column.offsets.reserve(tuples.rows_ + 1);
    column.offsets.push_back(0);
    column.present.reserve(tuples.rows_);
    for (std::size_t row = 0; row < tuples.rows_; ++row) {
      const auto r = static_cast<std::int64_t>(row);
      const bool present = !is_null_cell(*values, r);
      if (present) {
        TELVA_ASSIGN_OR_RETURN(auto text, renderer.render(r, name));
        column.texts.append(text);
      }
      column.present.push_back(present);
      // Pushed for null rows too, which keeps the offsets aligned with the rows: "x", null, "yz"
      // gives the text "xyz" and offsets 0, 1, 1, 3.
      column.offsets.push_back(column.texts.size());
    }
    tuples.columns_.push_back(std::move(column));
  }
  return tuples;
}

// Orders by key rank, then column ordinal, then row. Rows with equal keys share a rank, so their
// records interleave by column: rows 4 and 7 with changes in columns 0 and 1 come out as (4, 0),
// (7, 0), (4, 1), (7, 1). `ranks` needs an entry for every row a record names.
void sort_records(CellRecords& records, const std::vector<std::uint32_t>& ranks) {
  auto& list = records.records();
  std::sort(list.begin(), list.end(), [&ranks](const CellRecord& a, const CellRecord& b) {
    const std::uint32_t ra = ranks[a.row];
    const std::uint32_t rb = ranks[b.row];
    if (ra != rb) return ra < rb;
    if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
    return a.row < b.row;
  });
}

// Returns the key values for `rows` in that order, repeats included: a row with three changed
// cells appears three times. Key columns beyond the number of key types are ignored.
TableResult<arrow::ArrayVector> gather_key_columns(
    const arrow::ArrayVector& key_columns,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
    const std::vector<std::uint32_t>& rows) {
  arrow::ArrayVector columns;
  TELVA_CHECK(key_columns.size() >= key_types.size(), "a left key column per key type");
  for (std::size_t k = 0; k < key_types.size(); ++k) {
    TELVA_ASSIGN_OR_RETURN(auto values, hashing::decoded(key_columns[k]));
    if (!values->type()->Equals(*key_types[k])) {
      TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
      // The safe cast fails rather than wrap or truncate, so an Int64 300 headed for Int8 is an
      // error, not 44. It covers the whole column, before the rows are picked.
      TELVA_ASSIGN_OR_RETURN(values, from_arrow(arrow::compute::Cast(
                                         *values, key_types[k], arrow::compute::CastOptions::Safe(),
                                         common::serial_exec_context())));
    }
    TELVA_ASSIGN_OR_RETURN(auto taken, common::take_array(values, rows));
    columns.push_back(std::move(taken));
  }
  return columns;
}

// Makes one output row per record. The key columns come first, followed by column name, old value,
// new value and change kind, and `schema` must list its fields in that order.
TableResult<std::shared_ptr<arrow::RecordBatch>> build_cells_changed(
    const std::shared_ptr<arrow::Schema>& schema, const arrow::ArrayVector& key_columns,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types, const CellRecords& records,
    const std::vector<std::string>& names_by_ordinal) {
  const auto& list = records.records();
  const std::size_t n = list.size();
  std::vector<std::uint32_t> rows;
  rows.reserve(n);
  for (const CellRecord& record : list) rows.push_back(record.row);

  TELVA_ASSIGN_OR_RETURN(arrow::ArrayVector columns,
                         gather_key_columns(key_columns, key_types, rows));
  for (const CellRecord& record : list) {
    // Checked ahead of the column building, since the lambda below indexes names_by_ordinal
    // without a bounds check.
    TELVA_CHECK(record.ordinal < names_by_ordinal.size(), "a record's ordinal names a column");
  }
  TELVA_ASSIGN_OR_RETURN(
      auto column_names, utf8_column("column", n, [&](std::size_t i) {
        return std::optional<std::string_view>(names_by_ordinal[list[i].ordinal]);
      }));
  TELVA_ASSIGN_OR_RETURN(auto old_values, utf8_column("old_value", n, [&](std::size_t i) {
                           return records.text(list[i].old_value);
                         }));
  TELVA_ASSIGN_OR_RETURN(auto new_values, utf8_column("new_value", n, [&](std::size_t i) {
                           return records.text(list[i].new_value);
                         }));
  TELVA_ASSIGN_OR_RETURN(auto changes, utf8_column("change", n, [&](std::size_t i) {
                           return std::optional<std::string_view>(change_kind_text(list[i].change));
                         }));
  columns.push_back(std::move(column_names));
  columns.push_back(std::move(old_values));
  columns.push_back(std::move(new_values));
  columns.push_back(std::move(changes));
  return common::assemble_batch(schema, static_cast<std::int64_t>(n), std::move(columns));
}

}  // namespace telva_arrow::cells
