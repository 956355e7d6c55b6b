// The table engine's one error type. Every fallible operation of telva_arrow returns its result or
// a TableDiffError; each variant carries the facts of one failure and renders a fixed English
// message, which the binding hands to Python unchanged.
#pragma once

#include <arrow/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "telva_base/result.hpp"

namespace telva_arrow {

// Which input a message speaks of: the old table (first argument) or the new one.
enum class Side : std::uint8_t { Left = 0, Right = 1 };

// "left" or "right".
std::string_view side_name(Side side) noexcept;

// The column name between double quotes, with quote, backslash, tab, CR, LF and NUL escaped by a
// backslash and every other non-printable or combining character written as \u{hex}.
std::string quoted_column(std::string_view name);

class TableDiffError {
 public:
  // Numbered in this order; the number is part of the contract with the binding's tests.
  enum class Kind : std::uint8_t {
    EmptyKey = 0,
    MissingKeyColumn = 1,
    DuplicateColumn = 2,
    NestingTooDeep = 3,
    UnhashableColumn = 4,
    KeyTypeMismatch = 5,
    Read = 6,
    Render = 7,
    TooManyChangedRows = 8,
    IdenticalRendering = 9,
    JsonRowCap = 10,
    Json = 11,
    WorkerPanic = 12,
    TooManyThreads = 13,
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

  // The display text of the error: its fixed message with the fields filled in.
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

}  // namespace telva_arrow

// Returns `Read` with the Arrow error's display text when an arrow::Status expression failed.
#define TELVA_ARROW_RETURN_NOT_OK(expr)                                                          \
  do {                                                                                           \
    ::arrow::Status telva_arrow_status_ = (expr);                                                \
    if (!telva_arrow_status_.ok()) [[unlikely]] {                                                \
      return ::telva_base::fail(::telva_arrow::TableDiffError::from_arrow(telva_arrow_status_)); \
    }                                                                                            \
  } while (false)

#define TELVA_ARROW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                               \
  auto tmp = (expr);                                                                    \
  if (!tmp.ok()) [[unlikely]] {                                                         \
    return ::telva_base::fail(::telva_arrow::TableDiffError::from_arrow(tmp.status())); \
  }                                                                                     \
  lhs = std::move(tmp).ValueUnsafe()

// `TELVA_ARROW_ASSIGN_OR_RETURN(auto x, arrow_call());` binds the value of an arrow::Result or
// returns `Read` with the Arrow error's display text.
#define TELVA_ARROW_ASSIGN_OR_RETURN(lhs, expr) \
  TELVA_ARROW_ASSIGN_OR_RETURN_IMPL(TELVA_CONCAT(telva_arrow_result_, __LINE__), lhs, expr)
