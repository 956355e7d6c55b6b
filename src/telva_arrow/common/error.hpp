// The table engine's one error type. Every fallible operation of telva_arrow returns its result or
// a TableDiffError; each variant carries the facts of one failure and renders a fixed English
// message, which the binding hands to Python unchanged.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "telva_base/result.hpp"

namespace telva_arrow {

// Which input a message speaks of: the old table (first argument) or the new one.
enum class Side : std::uint8_t { Left = 0, Right = 1 };

// "left" or "right".
std::string_view side_name(Side side) noexcept;

// The column name between double quotes, with quote, backslash, tab, CR, LF and NUL escaped by a
// backslash and every other non-printable or combining character written as \u{hex}.
std::string quoted_column(std::string_view name);

// Every kind of table-engine error: its name, its number and its message. In a message,
// {column} stands for the quoted form of the column name, {side} for "left" or "right", {text}
// for the error's text as it is, and {count} and {limit} for its counts in decimal. The numbers
// are part of the contract with the binding's tests; error.cpp holds the table to them at compile
// time (numbers in order, from 0, one message per kind, only these placeholders).
#define TELVA_ARROW_TABLE_DIFF_ERRORS(X)                                                          \
  X(EmptyKey, 0, "the key column set is empty; a table diff requires at least one key column")    \
  X(MissingKeyColumn, 1, "key column {column} is missing from the {side} table's schema")         \
  X(DuplicateColumn, 2,                                                                           \
    "the {side} table has more than one column named {column}; column names must be unique on "   \
    "each side")                                                                                  \
  X(NestingTooDeep, 3,                                                                            \
    "column {column} has an Arrow type nested deeper than the maximum of {limit}; diffing it "    \
    "could overflow the native stack, so it is refused")                                          \
  X(UnhashableColumn, 4,                                                                          \
    "column {column} has Arrow type {text}, which the row diff cannot compare by value; a key "   \
    "column and a non-key scalar column must be a supported scalar type (nested non-key columns " \
    "are skipped instead)")                                                                       \
  X(KeyTypeMismatch, 5,                                                                           \
    "key column {column} has a different type on each side; a keyed row diff needs the key to "   \
    "be the same type on both sides")                                                             \
  X(Read, 6, "failed to read table data: {text}")                                                 \
  X(Render, 7, "could not render a value of column {column} to its canonical string: {text}")     \
  X(TooManyChangedRows, 8,                                                                        \
    "the per-cell diff has {count} changed rows on one side, more than the 4294967295 its "       \
    "row-index arrays can address; bound the changed-row count")                                  \
  X(IdenticalRendering, 9,                                                                        \
    "internal invariant: a value change in column {column} rendered identically on both sides, "  \
    "which the common-form rendering is designed to prevent")                                     \
  X(JsonRowCap, 10,                                                                               \
    "to_json() would embed {count} row objects, more than the {limit}-row cap; use the "          \
    "Arrow-returning members (rows_added(), rows_removed(), cells_changed(), duplicate_keys()) "  \
    "or export the batches directly for a diff this large")                                       \
  X(Json, 11, "failed to serialize the table diff to JSON: {text}")                               \
  X(WorkerPanic, 12, "a parallel row-diff worker thread panicked: {text}")                        \
  X(TooManyThreads, 13,                                                                           \
    "the requested thread count {count} exceeds the maximum of {limit}; pass a smaller "          \
    "`threads` value")

class TableDiffError {
 public:
  enum class Kind : std::uint8_t {
#define TELVA_ARROW_ERROR_KIND(name, number, message) name = number,
    TELVA_ARROW_TABLE_DIFF_ERRORS(TELVA_ARROW_ERROR_KIND)
#undef TELVA_ARROW_ERROR_KIND
  };

  static TableDiffError empty_key();
  static TableDiffError missing_key_column(std::string column, Side side);
  static TableDiffError duplicate_column(std::string column, Side side);
  static TableDiffError nesting_too_deep(std::string column, std::uint64_t max);
  static TableDiffError unhashable_column(std::string column, std::string data_type);
  static TableDiffError key_type_mismatch(std::string column);
  static TableDiffError read(std::string message);
  static TableDiffError render(std::string column, std::string message);
  static TableDiffError too_many_changed_rows(std::uint64_t rows);
  static TableDiffError identical_rendering(std::string column);
  static TableDiffError json_row_cap(std::uint64_t rows, std::uint64_t cap);
  static TableDiffError json(std::string message);
  static TableDiffError worker_panic(std::string message);
  static TableDiffError too_many_threads(std::uint64_t requested, std::uint64_t max);

  // `Read` carrying the display text of an Arrow error (its ToString()).
  static TableDiffError from_arrow(const arrow::Status& status);

  Kind kind() const noexcept { return kind_; }
  // The fields each variant carries; the ones a variant lacks are empty or zero.
  const std::string& column() const noexcept { return column_; }
  Side side() const noexcept { return side_; }
  const std::string& text() const noexcept { return text_; }  // data_type or message
  std::uint64_t count() const noexcept { return count_; }     // max, rows or requested
  std::uint64_t limit() const noexcept { return limit_; }     // max or cap

  // The display text of the error: its kind's message with the fields filled in.
  std::string message() const;

  friend bool operator==(const TableDiffError&, const TableDiffError&) = default;

 private:
  explicit TableDiffError(Kind kind) : kind_(kind) {}

  Kind kind_;
  Side side_ = Side::Left;
  std::string column_;
  std::string text_;
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = 0;
};

template <class T>
using TableResult = telva_base::Result<T, TableDiffError>;
using TableStatus = telva_base::Status<TableDiffError>;

// Where the engine meets Arrow: an Arrow call's outcome in the engine's vocabulary, a failure as
// `Read` with the Arrow error's display text. The engine propagates errors with the base library's
// TELVA_RETURN_NOT_OK and TELVA_ASSIGN_OR_RETURN, converting each Arrow call where it is made:
// `TELVA_ASSIGN_OR_RETURN(auto x, from_arrow(arrow_call()))`. Only code at the edge returns
// arrow::Status, with the early returns of common/arrow_status.hpp: the C data interface
// (`c_data/`, whose failures the binding raises with Arrow's text), the Arrow stream interfaces the
// spool files implement (`spool/`: the file streams, `SpoolReader` and the reads of its messages),
// the result's schema batch built for export, and helpers that build Arrow arrays, buffers or cell
// texts, converted before the engine takes their result. Every signature between the engine's
// modules returns a TableResult or a TableStatus.
inline TableStatus from_arrow(const arrow::Status& status) {
  if (status.ok()) [[likely]] {
    return {};
  }
  return telva_base::fail(TableDiffError::from_arrow(status));
}

template <class T>
TableResult<T> from_arrow(arrow::Result<T> result) {
  if (!result.ok()) [[unlikely]] {
    return telva_base::fail(TableDiffError::from_arrow(result.status()));
  }
  return result.MoveValueUnsafe();
}

}  // namespace telva_arrow
