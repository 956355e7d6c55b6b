/*
 * Turns a finished table diff into its two outputs: a record batch with one row per schema change,
 * and one JSON document holding schema changes, counts and row objects. For JSON, the total of
 * member rows is checked first, then each member batch is converted to row objects, and only then
 * does the writer start on the text. Both outputs are built anew on each call from the diff's
 * const members, so nothing is cached between calls. The first error ends either path and is
 * handed back in place of a result.
 */
#include "telva_arrow/output/table_diff.hpp"

#include <arrow/builder.h>
#include <arrow/type.h>

#include <optional>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/output/compact_json_writer.hpp"
#include "telva_arrow/output/json_rows.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::output {
namespace {

// Keeps an absent text apart from an empty one: nullopt becomes a null slot, while an engaged
// empty string becomes a valid cell of length zero.
arrow::Status append_optional(arrow::StringBuilder& builder,
                              const std::optional<std::string>& text) {
  return text ? builder.Append(*text) : builder.AppendNull();
}

// The condition tests whether a flag is present, not its value, so a present false is appended as
// false and only nullopt as null.
arrow::Status append_optional(arrow::BooleanBuilder& builder, std::optional<bool> flag) {
  return flag ? builder.Append(*flag) : builder.AppendNull();
}

// The document's layout: the schema changes borrowed, the counts, the four members' row objects.
// Lives while one document is written.
struct TableDiffJson {
  // This and `result` are references, so the diff must outlive the document; the row objects are
  // owned by value.
  const std::vector<schema::SchemaChange>& schema;
  SchemaChangeCounts columns;
  const TableDiff& result;  // the six counts
  RowObjects rows_added;
  RowObjects rows_removed;
  RowObjects cells_changed;
  RowObjects duplicate_keys;

  // Writes the members in a fixed order, which is part of the output's contract. An error from the
  // writer returns at once and drops the partial text with the local writer.
  TableResult<std::string> write() const {
    CompactJsonWriter w;
    w.begin_object();

    TELVA_RETURN_NOT_OK(w.key("schema"));
    w.begin_array();
    for (const schema::SchemaChange& change : schema) {
      w.begin_object();
      TELVA_RETURN_NOT_OK(w.key("column"));
      TELVA_RETURN_NOT_OK(w.string(change.column));
      TELVA_RETURN_NOT_OK(w.key("change"));
      TELVA_RETURN_NOT_OK(w.string(schema::change_kind_text(change.change)));
      // Pointers to the optionals go into the list so that the strings are not copied. That is why
      // the body dereferences twice: once to reach the optional, once more for its text.
      for (const auto& [name, text] : {std::pair{"left_type", &change.left_type},
                                       std::pair{"right_type", &change.right_type}}) {
        TELVA_RETURN_NOT_OK(w.key(name));
        if (*text) {
          TELVA_RETURN_NOT_OK(w.string(**text));
        } else {
          w.null();
        }
      }
      // Three outcomes are kept apart here: true, false, and null for a side that has no such
      // flag.
      for (const auto& [name, flag] : {std::pair{"left_nullable", change.left_nullable},
                                       std::pair{"right_nullable", change.right_nullable}}) {
        TELVA_RETURN_NOT_OK(w.key(name));
        if (flag) {
          w.boolean(*flag);
        } else {
          w.null();
        }
      }
      w.end_object();
    }
    w.end_array();

    TELVA_RETURN_NOT_OK(w.key("summary"));
    w.begin_object();
    // The counts are written as JSON integers, unlike the row cells, which are strings. The last
    // six come from the stored fields and are not recounted from the member batches. All nine are
    // std::uint64_t, which lets the braced list deduce a single pair type; a count of another type
    // would not compile.
    for (const auto& [name, count] : {
             std::pair{"columns_added", columns.columns_added},
             std::pair{"columns_removed", columns.columns_removed},
             std::pair{"columns_type_changed", columns.columns_type_changed},
             std::pair{"rows_added", result.rows_added},
             std::pair{"rows_removed", result.rows_removed},
             std::pair{"rows_changed", result.rows_changed},
             std::pair{"duplicate_keys", result.duplicate_keys},
             std::pair{"null_keys", result.null_keys},
             std::pair{"cells_changed", result.cells_changed},
         }) {
      TELVA_RETURN_NOT_OK(w.key(name));
      w.uint(count);
    }
    w.end_object();

    // Each name here has to stay paired with its own rows, since all four pointers have the same
    // type and a mix-up would still compile.
    for (const auto& [name, rows] :
         {std::pair{"rows_added", &rows_added}, std::pair{"rows_removed", &rows_removed},
          std::pair{"cells_changed", &cells_changed},
          std::pair{"duplicate_keys", &duplicate_keys}}) {
      TELVA_RETURN_NOT_OK(w.key(name));
      TELVA_RETURN_NOT_OK(rows->write(w));
    }

    w.end_object();
    return std::move(w).take();
  }
};

}  // namespace

SchemaChangeCounts TableDiff::schema_change_counts() const noexcept {
  SchemaChangeCounts counts;
  for (const schema::SchemaChange& change : schema_changes) {
    switch (change.change) {
      case schema::SchemaChangeKind::Added:
        ++counts.columns_added;
        break;
      case schema::SchemaChangeKind::Removed:
        ++counts.columns_removed;
        break;
      // Every other kind counts as a type change, so the three counts add up to the number of
      // changes. Two Added and one TypeChanged give 2, 0 and 1.
      default:
        ++counts.columns_type_changed;
        break;
    }
  }
  return counts;
}

// Fills six builders in step, one slot in each per change, so that all columns end up with the
// same length. With no changes the result is a batch of zero rows that still has all six columns.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> TableDiff::schema_record_batch() const {
  const auto rows = static_cast<std::int64_t>(schema_changes.size());
  arrow::StringBuilder column;
  arrow::StringBuilder change;
  arrow::StringBuilder left_type;
  arrow::StringBuilder right_type;
  arrow::BooleanBuilder left_nullable;
  arrow::BooleanBuilder right_nullable;
  // Reserve counts slots and ReserveData counts bytes of text. Both only allocate ahead; the later
  // Append calls still grow the buffers when a type text needs more room.
  for (arrow::StringBuilder* types : {&left_type, &right_type}) {
    TELVA_ARROW_RETURN_NOT_OK(types->Reserve(rows));
    TELVA_ARROW_RETURN_NOT_OK(types->ReserveData(1024));
  }
  for (const schema::SchemaChange& c : schema_changes) {
    TELVA_ARROW_RETURN_NOT_OK(column.Append(c.column));
    TELVA_ARROW_RETURN_NOT_OK(change.Append(schema::change_kind_text(c.change)));
    TELVA_ARROW_RETURN_NOT_OK(append_optional(left_type, c.left_type));
    TELVA_ARROW_RETURN_NOT_OK(append_optional(right_type, c.right_type));
    TELVA_ARROW_RETURN_NOT_OK(append_optional(left_nullable, c.left_nullable));
    TELVA_ARROW_RETURN_NOT_OK(append_optional(right_nullable, c.right_nullable));
  }
  // The index given to each Finish must match the field's place in the schema below. left_type and
  // right_type share one Arrow type, as do the two nullable flags, so validation cannot notice if
  // they are swapped.
  arrow::ArrayVector columns(6);
  TELVA_ARROW_RETURN_NOT_OK(column.Finish(&columns[0]));
  TELVA_ARROW_RETURN_NOT_OK(change.Finish(&columns[1]));
  TELVA_ARROW_RETURN_NOT_OK(left_type.Finish(&columns[2]));
  TELVA_ARROW_RETURN_NOT_OK(right_type.Finish(&columns[3]));
  TELVA_ARROW_RETURN_NOT_OK(left_nullable.Finish(&columns[4]));
  TELVA_ARROW_RETURN_NOT_OK(right_nullable.Finish(&columns[5]));
  auto schema = arrow::schema({
      arrow::field("column", arrow::utf8(), /*nullable=*/false),
      arrow::field("change", arrow::utf8(), /*nullable=*/false),
      arrow::field("left_type", arrow::utf8()),
      arrow::field("right_type", arrow::utf8()),
      arrow::field("left_nullable", arrow::boolean()),
      arrow::field("right_nullable", arrow::boolean()),
  });
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  // RecordBatch::Make does not check its arguments, so column lengths and types are compared with
  // the schema here, before the batch is handed out.
  TELVA_ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

TableResult<std::string> TableDiff::to_json() const {
  const RowDiff& members = row_diff;
  TELVA_CHECK(
      members.rows_added && members.rows_removed && members.cells_changed && members.duplicate_keys,
      "a table diff holds all four member batches");
  // The cap applies to the sum, not to each member: 4,000 + 3,000 + 2,000 + 1,001 rows make 10,001
  // and are refused, while exactly 10,000 pass. Once the sum passes, no single batch can exceed
  // the same cap inside rows_to_json.
  const std::uint64_t total = static_cast<std::uint64_t>(members.rows_added->num_rows()) +
                              static_cast<std::uint64_t>(members.rows_removed->num_rows()) +
                              static_cast<std::uint64_t>(members.cells_changed->num_rows()) +
                              static_cast<std::uint64_t>(members.duplicate_keys->num_rows());
  if (total > kJsonRowCap) {
    return telva_base::fail(TableDiffError::json_row_cap(total, kJsonRowCap));
  }
  const SchemaChangeCounts columns = schema_change_counts();
  // Only the added and removed rows are given the unit-named columns; the other two members are
  // converted with the default empty list.
  TELVA_ASSIGN_OR_RETURN(RowObjects added, rows_to_json(*members.rows_added, unit_named_columns));
  TELVA_ASSIGN_OR_RETURN(RowObjects removed,
                         rows_to_json(*members.rows_removed, unit_named_columns));
  TELVA_ASSIGN_OR_RETURN(RowObjects cells, rows_to_json(*members.cells_changed));
  TELVA_ASSIGN_OR_RETURN(RowObjects duplicates, rows_to_json(*members.duplicate_keys));
  // The values are matched to the struct's fields by position. Here cells_changed comes before
  // duplicate_keys, the reverse of RowDiff, and since all four have one type a wrong order would
  // compile and put rows under the wrong name.
  const TableDiffJson document{
      schema_changes,       columns, *this, std::move(added), std::move(removed), std::move(cells),
      std::move(duplicates)};
  return document.write();
}

}  // namespace telva_arrow::output
