#include "telva_arrow/common/error.hpp"

#include <utility>

#include "telva_base/unicode_category.hpp"
#include "telva_base/utf8.hpp"

namespace telva_arrow {
namespace {

using telva_base::unicode::GeneralCategory;

// Characters written as \u{hex}: those Python's repr escapes, and combining marks, which would
// otherwise fuse with the quote or the escape before them.
bool escaped_as_code_point(char32_t cp) noexcept {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  const GeneralCategory category = telva_base::unicode::general_category(cp);
  return telva_base::unicode::is_repr_escaped_category(category) ||
         category == GeneralCategory::Mn || category == GeneralCategory::Me;
}

void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buffer[--n]);
}

std::string decimal(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

std::string_view side_name(Side side) noexcept {
  return side == Side::Left ? "left" : "right";
}

std::string quoted_column(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = 0;
    const std::size_t length = telva_base::utf8::decode(name.substr(pos), cp);
    if (length == 0) {
      // Arrow field names are not guaranteed to be UTF-8; show a stray byte rather than drop it.
      out.append("\\x");
      const auto b = static_cast<unsigned char>(name[pos]);
      if (b < 0x10) out.push_back('0');
      append_hex(out, b);
      ++pos;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (escaped_as_code_point(cp)) {
          out.append("\\u{");
          append_hex(out, cp);
          out.push_back('}');
        } else {
          out.append(name.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

TableDiffError TableDiffError::empty_key() {
  return TableDiffError(Kind::EmptyKey);
}

TableDiffError TableDiffError::missing_key_column(std::string column, Side side) {
  TableDiffError e(Kind::MissingKeyColumn);
  e.column_ = std::move(column);
  e.side_ = side;
  return e;
}

TableDiffError TableDiffError::duplicate_column(std::string column, Side side) {
  TableDiffError e(Kind::DuplicateColumn);
  e.side_ = side;
  e.column_ = std::move(column);
  return e;
}

TableDiffError TableDiffError::nesting_too_deep(std::string column, std::uint64_t max) {
  TableDiffError e(Kind::NestingTooDeep);
  e.column_ = std::move(column);
  e.limit_ = max;
  return e;
}

TableDiffError TableDiffError::unhashable_column(std::string column, std::string data_type) {
  TableDiffError e(Kind::UnhashableColumn);
  e.column_ = std::move(column);
  e.text_ = std::move(data_type);
  return e;
}

TableDiffError TableDiffError::key_type_mismatch(std::string column) {
  TableDiffError e(Kind::KeyTypeMismatch);
  e.column_ = std::move(column);
  return e;
}

TableDiffError TableDiffError::read(std::string message) {
  TableDiffError e(Kind::Read);
  e.text_ = std::move(message);
  return e;
}

TableDiffError TableDiffError::render(std::string column, std::string message) {
  TableDiffError e(Kind::Render);
  e.column_ = std::move(column);
  e.text_ = std::move(message);
  return e;
}

TableDiffError TableDiffError::too_many_changed_rows(std::uint64_t rows) {
  TableDiffError e(Kind::TooManyChangedRows);
  e.count_ = rows;
  return e;
}

TableDiffError TableDiffError::identical_rendering(std::string column) {
  TableDiffError e(Kind::IdenticalRendering);
  e.column_ = std::move(column);
  return e;
}

TableDiffError TableDiffError::json_row_cap(std::uint64_t rows, std::uint64_t cap) {
  TableDiffError e(Kind::JsonRowCap);
  e.count_ = rows;
  e.limit_ = cap;
  return e;
}

TableDiffError TableDiffError::json(std::string message) {
  TableDiffError e(Kind::Json);
  e.text_ = std::move(message);
  return e;
}

TableDiffError TableDiffError::worker_panic(std::string message) {
  TableDiffError e(Kind::WorkerPanic);
  e.text_ = std::move(message);
  return e;
}

TableDiffError TableDiffError::too_many_threads(std::uint64_t requested, std::uint64_t max) {
  TableDiffError e(Kind::TooManyThreads);
  e.count_ = requested;
  e.limit_ = max;
  return e;
}

TableDiffError TableDiffError::from_arrow(const arrow::Status& status) {
  return read(status.ToString());
}

std::string TableDiffError::message() const {
  const auto column = [this] { return quoted_column(column_); };
  const std::string side(side_name(side_));
  switch (kind_) {
    case Kind::EmptyKey:
      return "the key column set is empty; a table diff requires at least one key column";
    case Kind::MissingKeyColumn:
      return "key column " + column() + " is missing from the " + side + " table's schema";
    case Kind::DuplicateColumn:
      return "the " + side + " table has more than one column named " + column() +
             "; column names must be unique on each side";
    case Kind::NestingTooDeep:
      return "column " + column() + " has an Arrow type nested deeper than the maximum of " +
             decimal(limit_) + "; diffing it could overflow the native stack, so it is refused";
    case Kind::UnhashableColumn:
      return "column " + column() + " has Arrow type " + text_ +
             ", which the row diff cannot compare by value; a key column and a non-key scalar "
             "column must be a supported scalar type (nested non-key columns are skipped "
             "instead)";
    case Kind::KeyTypeMismatch:
      return "key column " + column() +
             " has a different type on each side; a keyed row diff needs the key to be the same "
             "type on both sides";
    case Kind::Read:
      return "failed to read table data: " + text_;
    case Kind::Render:
      return "could not render a value of column " + column() +
             " to its canonical string: " + text_;
    case Kind::TooManyChangedRows:
      return "the per-cell diff has " + decimal(count_) +
             " changed rows on one side, more than the 4294967295 its row-index arrays can "
             "address; bound the changed-row count";
    case Kind::IdenticalRendering:
      return "internal invariant: a value change in column " + column() +
             " rendered identically on both sides, which the common-form rendering is designed "
             "to prevent";
    case Kind::JsonRowCap:
      return "to_json() would embed " + decimal(count_) + " row objects, more than the " +
             decimal(limit_) +
             "-row cap; use the Arrow-returning members (rows_added(), rows_removed(), "
             "cells_changed(), duplicate_keys()) or export the batches directly for a diff this "
             "large";
    case Kind::Json:
      return "failed to serialize the table diff to JSON: " + text_;
    case Kind::WorkerPanic:
      return "a parallel row-diff worker thread panicked: " + text_;
    case Kind::TooManyThreads:
      return "the requested thread count " + decimal(count_) + " exceeds the maximum of " +
             decimal(limit_) + "; pass a smaller `threads` value";
  }
  return {};
}

}  // namespace telva_arrow
