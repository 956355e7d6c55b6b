/*
 * Builds the table engine's errors and turns each into its display text. A factory fixes the kind
 * and fills just the fields that kind's message names; nothing is formatted until message() is
 * called. message() then takes the format at the index of the kind's number and replaces its
 * placeholders with those fields, column names going through quoted_column(). The messages and the
 * list of kinds expand from one macro table, and the static assertions check at compile time what
 * message() takes for granted at run time.
 */
#include "telva_arrow/common/error.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "telva_base/unicode_category.hpp"
#include "telva_base/utf8.hpp"

namespace telva_arrow {
namespace {

using telva_base::unicode::GeneralCategory;

// Characters written as \u{hex}: those Python's repr escapes, and combining marks, which would
// otherwise fuse with the quote or the escape before them.
bool escaped_as_code_point(char32_t cp) noexcept {
  // ASCII is settled without a category lookup: only the control characters and DEL are escaped.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  const GeneralCategory category = telva_base::unicode::general_category(cp);
  return telva_base::unicode::is_repr_escaped_category(category) ||
         category == GeneralCategory::Mn || category == GeneralCategory::Me;
}

// Digits come out lowest first, so they are buffered and appended backwards: 0x301 is buffered as
// 1, 0, 3 and written as 301. Eight places hold any 32-bit value, and the do-while makes zero one
// digit rather than none. No leading zeros are written.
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

using Kind = TableDiffError::Kind;

// The messages, indexed by kind number.
constexpr std::string_view kMessages[] = {
#define TELVA_ARROW_ERROR_MESSAGE(name, number, message) message,
    // Long messages are adjacent literals joined on purpose; each entry still ends in its comma.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    TELVA_ARROW_TABLE_DIFF_ERRORS(TELVA_ARROW_ERROR_MESSAGE)
#undef TELVA_ARROW_ERROR_MESSAGE
};

// The kinds in table order; kind i must be numbered i, so that kMessages[number] is its message.
constexpr Kind kKindsInOrder[] = {
#define TELVA_ARROW_ERROR_NAME(name, number, message) Kind::name,
    TELVA_ARROW_TABLE_DIFF_ERRORS(TELVA_ARROW_ERROR_NAME)
#undef TELVA_ARROW_ERROR_NAME
};

constexpr bool numbered_in_table_order() {
  for (std::size_t i = 0; i < std::size(kKindsInOrder); ++i) {
    if (static_cast<std::size_t>(kKindsInOrder[i]) != i) return false;
  }
  return true;
}

// Every brace opens one of the placeholders message() fills and closes right after it.
constexpr bool known_placeholders(std::string_view format) {
  constexpr std::string_view kPlaceholders[] = {"{column}", "{side}", "{text}", "{count}",
                                                "{limit}"};
  for (std::size_t pos = 0; pos < format.size(); ++pos) {
    if (format[pos] == '}') return false;
    if (format[pos] != '{') continue;
    bool known = false;
    for (const std::string_view placeholder : kPlaceholders) {
      // substr() clips at the end of the format, so a placeholder cut short there compares unequal
      // instead of being read past the end.
      if (format.substr(pos, placeholder.size()) == placeholder) {
        // Stops on the closing brace, which the loop's own step then passes: {side} at 4 moves pos
        // to 9, and the scan goes on at 10. A closing brace the loop does land on is therefore a
        // stray one and is rejected above.
        pos += placeholder.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

constexpr bool every_message_well_formed() {
  for (const std::string_view format : kMessages) {
    if (format.empty() || !known_placeholders(format)) return false;
  }
  return true;
}

static_assert(std::size(kMessages) == std::size(kKindsInOrder), "one message per kind");
static_assert(numbered_in_table_order(), "kinds numbered 0, 1, 2, ... in table order");
// message() searches for the closing brace without checking that it was found, and takes any name
// it does not compare as the limit; both rest on this assertion.
static_assert(every_message_well_formed(), "messages use only the placeholders message() fills");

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
      // Where plain char is signed, a byte such as 0xff would widen to ffffffff in append_hex()
      // without this cast.
      const auto b = static_cast<unsigned char>(name[pos]);
      if (b < 0x10) out.push_back('0');
      append_hex(out, b);
      // Only one byte is skipped, so decoding starts again at the very next one and a valid
      // character after the stray byte is kept.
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
          // The name's own bytes are copied, so nothing is encoded again.
          out.append(name.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

// The fields a factory leaves alone keep their defaults, and the defaulted equality compares them
// too, so two errors of one kind are equal exactly when their facts are.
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
  // The type's name travels in the general text field, which this kind's message prints through
  // {text}.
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
  // Both numbers have the same type, so the compiler would not notice a swap: the count is what
  // was asked for, the limit what is allowed.
  e.count_ = requested;
  e.limit_ = max;
  return e;
}

// Expects a failed status, since an OK one would become a Read error as well; the free
// from_arrow() overloads test for success first.
TableDiffError TableDiffError::from_arrow(const arrow::Status& status) {
  return read(status.ToString());
}

// One pass over the format alone: inserted values are never scanned again, so a column named
// {side} appears literally in the message.
std::string TableDiffError::message() const {
  const std::string_view format = kMessages[static_cast<std::size_t>(kind_)];
  std::string out;
  out.reserve(format.size() + column_.size() + text_.size() + 8);
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t open = format.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, open - pos));
    const std::size_t close = format.find('}', open);
    // The name between the braces: in "the {side} table", open is 4 and close is 9, which gives
    // the four characters from 5.
    const std::string_view name = format.substr(open + 1, close - open - 1);
    if (name == "column") {
      out.append(quoted_column(column_));
    } else if (name == "side") {
      out.append(side_name(side_));
    } else if (name == "text") {
      out.append(text_);
    } else if (name == "count") {
      out.append(decimal(count_));
    } else {
      out.append(decimal(limit_));
    }
    pos = close + 1;
  }
  return out;
}

}  // namespace telva_arrow
