/*
 * Turns single cells of an Arrow array into display text. SideRenderer::make builds a tree of
 * CellFormatters that mirrors the column's type, and render passes one row to the root, which
 * hands the matching child indices down while every level appends to the same string. Top-level
 * durations take another path, through render_duration, and need no tree. The formatters only
 * refer to their arrays, so the renderer keeps the column alive beside them. Where a plain
 * rendering would make different values look alike, the formatters add what tells them apart, and
 * check_distinct_renderings catches a changed value whose two texts are still equal.
 */
#include "telva_arrow/cells/side_renderer.hpp"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>
#include <arrow/util/formatting.h>
#include <arrow/util/ree_util.h>
#include <arrow/util/string.h>

#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/time_unit.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/schema/schema_diff_internal.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {

// Writes one cell of one array. `nested` selects the form used inside lists, structs and maps
// (quoted strings, "null" for nulls). Built once per column; a nested formatter owns the
// formatters of its children.
class CellFormatter {
 public:
  // Keeps a reference and no ownership: the array has to outlive the formatter.
  explicit CellFormatter(const arrow::Array& array) : array_(array) {}
  virtual ~CellFormatter() = default;

  // Appends the cell at `row` (not null: callers check first).
  virtual arrow::Status append_value(std::int64_t row, std::string& out, bool nested) = 0;

  // Appends the cell at `row`, null or not, in the nested form.
  arrow::Status append_nested(std::int64_t row, std::string& out) {
    // Container formatters reach their children through this method, so the null test here is what
    // meets append_value's precondition for list elements, struct fields and map entries.
    if (array_.IsNull(row)) {
      out.append("null");
      return arrow::Status::OK();
    }
    return append_value(row, out, true);
  }

  // Lets a wrapping formatter test the child for null at an index it has just worked out, before
  // it calls append_value.
  const arrow::Array& array() const noexcept { return array_; }

 protected:
  const arrow::Array& array_;
};

namespace {

using arrow::Type;

// An appender for Arrow's StringFormatter.
struct Append {
  std::string& out;
  arrow::Status operator()(std::string_view text) const {
    // The text is copied at once, since the view may point into a buffer that lives only for the
    // duration of the formatter's call.
    out.append(text);
    return arrow::Status::OK();
  }
};

class NullFormatter final : public CellFormatter {
 public:
  using CellFormatter::CellFormatter;
  arrow::Status append_value(std::int64_t, std::string& out, bool) override {
    out.append("null");
    return arrow::Status::OK();
  }
};

// Types whose values Arrow's StringFormatter writes from the array's Value(row).
template <class ArrowType>
class ValueFormatter final : public CellFormatter {
 public:
  // The Arrow formatter takes its parameters from the array's type here, once per column, so a
  // cell costs only the formatting itself.
  explicit ValueFormatter(const arrow::Array& array)
      : CellFormatter(array), formatter_(array.type().get()) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    using ArrayType = typename arrow::TypeTraits<ArrowType>::ArrayType;
    return formatter_(static_cast<const ArrayType&>(array_).Value(row), Append{out});
  }

 private:
  arrow::internal::StringFormatter<ArrowType> formatter_;
};

// GetValue gives a pointer to the row's fixed-width bytes, from which the decimal value is built.
// Those bytes hold only the unscaled integer; the scale comes from the type given to the
// formatter. With scale 2, a stored 1234 is written as 12.34.
template <class ArrowType>
class DecimalFormatter final : public CellFormatter {
 public:
  explicit DecimalFormatter(const arrow::Array& array)
      : CellFormatter(array), formatter_(array.type().get()) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    using ArrayType = typename arrow::TypeTraits<ArrowType>::ArrayType;
    using CType = typename arrow::TypeTraits<ArrowType>::CType;
    return formatter_(CType(static_cast<const ArrayType&>(array_).GetValue(row)), Append{out});
  }

 private:
  arrow::internal::StringFormatter<ArrowType> formatter_;
};

// Arrow C++ shows a Date64 as its date alone, which would make 1 ms and 0 ms look alike although
// they hash apart: a value that is not a whole day is shown as a millisecond timestamp.
class Date64Formatter final : public CellFormatter {
 public:
  explicit Date64Formatter(const arrow::Array& array)
      : CellFormatter(array),
        date_(array.type().get()),
        millis_type_(arrow::timestamp(arrow::TimeUnit::MILLI)),
        timestamp_(millis_type_.get()) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    const std::int64_t ms = static_cast<const arrow::Date64Array&>(array_).Value(row);
    // 86'400'000 is the number of milliseconds in a day. 0 and -86'400'000 leave no remainder and
    // are written as dates, 1970-01-01 and 1969-12-31, while 1 is written as a timestamp with its
    // milliseconds.
    if (ms % 86'400'000 == 0) return date_(ms, Append{out});
    return timestamp_(ms, Append{out});
  }

 private:
  arrow::internal::StringFormatter<arrow::Date64Type> date_;
  // Declared before timestamp_, because members are initialised in this order and timestamp_ is
  // constructed from this type.
  std::shared_ptr<arrow::DataType> millis_type_;
  arrow::internal::StringFormatter<arrow::TimestampType> timestamp_;
};

// Arrow writes a time outside the day, or a timestamp past its calendar, as
// "<value out of range: N>" with the stored N alone. Where the two sides of a column hold
// different units (which compare by value), -5 ms and -5 us would read alike although they hash
// apart; there such a value names its unit, "<value out of range: -5 ms>". A value Arrow places on
// the clock or the calendar never starts with '<'.
std::string_view unit_symbol(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return "s";
    case arrow::TimeUnit::MILLI:
      return "ms";
    case arrow::TimeUnit::MICRO:
      return "us";
    case arrow::TimeUnit::NANO:
      return "ns";
  }
  TELVA_UNREACHABLE("a time unit outside Arrow's four");
}

// An appender that names `unit` (when not empty) inside an out-of-range text.
struct AppendWithUnit {
  std::string& out;
  std::string_view unit;
  arrow::Status operator()(std::string_view text) const {
    // Both ends are tested, so only Arrow's bracketed text is rewritten. With unit "s", "<value
    // out of range: 90000>" loses its last character and gains " s>", which gives "<value out of
    // range: 90000 s>".
    if (!unit.empty() && text.starts_with('<') && text.ends_with('>')) {
      out.append(text.substr(0, text.size() - 1));
      out.push_back(' ');
      out.append(unit);
      out.push_back('>');
    } else {
      out.append(text);
    }
    return arrow::Status::OK();
  }
};

// Time32, Time64 and Timestamp.
template <class ArrowType>
class ClockFormatter final : public CellFormatter {
 public:
  // unit_ can be a view because unit_symbol returns string literals, which live as long as the
  // program.
  ClockFormatter(const arrow::Array& array, bool name_unit)
      : CellFormatter(array),
        formatter_(array.type().get()),
        unit_(name_unit ? unit_symbol(static_cast<const ArrowType&>(*array.type()).unit())
                        : std::string_view()) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    using ArrayType = typename arrow::TypeTraits<ArrowType>::ArrayType;
    return formatter_(static_cast<const ArrayType&>(array_).Value(row), AppendWithUnit{out, unit_});
  }

 private:
  arrow::internal::StringFormatter<ArrowType> formatter_;
  std::string_view unit_;  // empty: Arrow's text as it is
};

// Puts a backslash before quotes and backslashes, so that a string cannot imitate the structure
// around it. A list with the single string a", "b is written as ["a\", \"b"], which stays distinct
// from the two-element list ["a", "b"]. Other characters, line breaks included, pass unchanged.
void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Strings are bare at the top level and quoted inside a container. The quotes keep a nested string
// with the text null apart from a nested null, which is written without them.
template <class ArrayType>
class TextFormatter final : public CellFormatter {
 public:
  using CellFormatter::CellFormatter;
  arrow::Status append_value(std::int64_t row, std::string& out, bool nested) override {
    const std::string_view text = static_cast<const ArrayType&>(array_).GetView(row);
    if (nested) {
      append_quoted(text, out);
    } else {
      out.append(text);
    }
    return arrow::Status::OK();
  }
};

// Binary values need not be valid text, so each byte becomes two uppercase hex digits: the bytes
// 10 and 255 give 0AFF. The form is the same at the top level and inside containers, without
// quotes.
template <class ArrayType>
class HexFormatter final : public CellFormatter {
 public:
  using CellFormatter::CellFormatter;
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    out.append(arrow::HexEncode(static_cast<const ArrayType&>(array_).GetView(row)));
    return arrow::Status::OK();
  }
};

// `name_unit`: out-of-range times and timestamps name their unit (at the top level, and through
// the dictionary or extension that wraps them).
arrow::Result<std::unique_ptr<CellFormatter>> make_formatter(const arrow::Array& array,
                                                             bool name_unit = false);

// Elements [begin, end) of `child`, between brackets.
arrow::Status append_elements(CellFormatter& child, std::int64_t begin, std::int64_t end,
                              std::string& out) {
  // An empty range gives "[]", which differs from the "null" that a nested null list gets.
  out.push_back('[');
  for (std::int64_t i = begin; i < end; ++i) {
    if (i > begin) out.append(", ");
    TELVA_ARROW_RETURN_NOT_OK(child.append_nested(i, out));
  }
  out.push_back(']');
  return arrow::Status::OK();
}

// One template serves the offset-based, view and fixed-size lists, since each can report a start
// and a length per row. The length is asked for and not derived from the next row's start, because
// the rows of a list view may lie in any order.
template <class ArrayType>
class ListFormatter final : public CellFormatter {
 public:
  ListFormatter(const arrow::Array& array, std::unique_ptr<CellFormatter> values)
      : CellFormatter(array), values_(std::move(values)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    const auto& list = static_cast<const ArrayType&>(array_);
    // The offset already accounts for a sliced list array and counts into the unsliced child that
    // values() returns, so nothing is added to it. With offsets 0, 2, 5, row 1 begins at 2, has
    // length 3 and covers the elements 2 to 4.
    const std::int64_t begin = list.value_offset(row);
    return append_elements(*values_, begin, begin + list.value_length(row), out);
  }

 private:
  std::unique_ptr<CellFormatter> values_;
};

// Writes the fields in type order with their names unquoted, as in {a: 1, b: "x"}. formatters_[i]
// has to belong to field i of the type, which make_formatter ensures by filling the vector in
// field order.
class StructFormatter final : public CellFormatter {
 public:
  StructFormatter(const arrow::Array& array, std::vector<std::shared_ptr<arrow::Array>> children,
                  std::vector<std::unique_ptr<CellFormatter>> formatters)
      : CellFormatter(array), children_(std::move(children)), formatters_(std::move(formatters)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    const auto& type = *array_.type();
    out.push_back('{');
    for (std::size_t i = 0; i < formatters_.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(type.field(static_cast<int>(i))->name());
      out.append(": ");
      // The same row is valid for each child, because the field arrays are already sliced to the
      // struct.
      TELVA_ARROW_RETURN_NOT_OK(formatters_[i]->append_nested(row, out));
    }
    out.push_back('}');
    return arrow::Status::OK();
  }

 private:
  std::vector<std::shared_ptr<arrow::Array>> children_;  // the struct's fields, sliced to it
  std::vector<std::unique_ptr<CellFormatter>> formatters_;
};

// Writes the entries in stored order, without sorting, so two maps with the same entries in a
// different order give different texts. Keys go through the nested form too: a string key is
// quoted, unlike a struct's field name.
class MapFormatter final : public CellFormatter {
 public:
  MapFormatter(const arrow::Array& array, std::unique_ptr<CellFormatter> keys,
               std::unique_ptr<CellFormatter> items)
      : CellFormatter(array), keys_(std::move(keys)), items_(std::move(items)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool) override {
    const auto& map = static_cast<const arrow::MapArray&>(array_);
    // Keys and items share one range of indices, since entry i of the map is keys[i] with
    // items[i]. An empty range gives "{}".
    const std::int64_t begin = map.value_offset(row);
    const std::int64_t end = begin + map.value_length(row);
    out.push_back('{');
    for (std::int64_t i = begin; i < end; ++i) {
      if (i > begin) out.append(", ");
      TELVA_ARROW_RETURN_NOT_OK(keys_->append_nested(i, out));
      out.append(": ");
      TELVA_ARROW_RETURN_NOT_OK(items_->append_nested(i, out));
    }
    out.push_back('}');
    return arrow::Status::OK();
  }

 private:
  std::unique_ptr<CellFormatter> keys_;
  std::unique_ptr<CellFormatter> items_;
};

// Writes the value of the child that the row selects, without naming that child. A union has no
// validity bitmap of its own, so whether the cell is null is known only from the chosen child.
class UnionFormatter final : public CellFormatter {
 public:
  UnionFormatter(const arrow::Array& array, std::vector<std::shared_ptr<arrow::Array>> children,
                 std::vector<std::unique_ptr<CellFormatter>> formatters)
      : CellFormatter(array), children_(std::move(children)), formatters_(std::move(formatters)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool nested) override {
    const auto& un = static_cast<const arrow::UnionArray&>(array_);
    // child_id translates the row's type code to a child position. With the type codes 5 and 7, a
    // row of code 7 uses child 1; the code itself would index past the end of formatters_.
    const int child = un.child_id(row);
    // A dense union stores for each row an offset into its compact child. The children of a sparse
    // union are as long as the union and are returned sliced to it, so there the row is the index.
    const std::int64_t index =
        array_.type_id() == Type::DENSE_UNION
            ? static_cast<const arrow::DenseUnionArray&>(un).value_offset(row)
            : row;
    CellFormatter& f = *formatters_[static_cast<std::size_t>(child)];
    if (f.array().IsNull(index)) {
      out.append(nested ? "null" : "");
      return arrow::Status::OK();
    }
    return f.append_value(index, out, nested);
  }

 private:
  std::vector<std::shared_ptr<arrow::Array>> children_;
  std::vector<std::unique_ptr<CellFormatter>> formatters_;
};

// Resolves the row's dictionary index and writes the value found there, so the text is that of the
// value and does not depend on how the dictionary is ordered.
class DictionaryFormatter final : public CellFormatter {
 public:
  DictionaryFormatter(const arrow::Array& array, std::unique_ptr<CellFormatter> values)
      : CellFormatter(array), values_(std::move(values)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool nested) override {
    const std::int64_t index =
        static_cast<const arrow::DictionaryArray&>(array_).GetValueIndex(row);
    // A valid index can still point at a null dictionary entry, which a null test on the row may
    // not show. append_value must not see it, so it is handled here: "null" when nested, nothing
    // at the top level.
    if (values_->array().IsNull(index)) {
      out.append(nested ? "null" : "");
      return arrow::Status::OK();
    }
    return values_->append_value(index, out, nested);
  }

 private:
  std::unique_ptr<CellFormatter> values_;
};

// Finds the run that covers the row and writes that run's single stored value. As in a union,
// nulls are kept in the child values and not in a bitmap of the array itself.
class RunEndEncodedFormatter final : public CellFormatter {
 public:
  RunEndEncodedFormatter(const arrow::Array& array, std::unique_ptr<CellFormatter> values)
      : CellFormatter(array), span_(*array.data()), values_(std::move(values)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool nested) override {
    // Searches the run ends, which are exclusive and count from the start of the unsliced array,
    // hence the offset. With run ends 3 and 5, row 3 lies in run 1; in a slice with offset 2, row
    // 1 is the same logical position and gives run 1 again.
    const std::int64_t index = arrow::ree_util::FindPhysicalIndex(span_, row, span_.offset);
    if (values_->array().IsNull(index)) {
      out.append(nested ? "null" : "");
      return arrow::Status::OK();
    }
    return values_->append_value(index, out, nested);
  }

 private:
  // A non-owning view of the array's data, built once so that a lookup does not have to set it up
  // again.
  arrow::ArraySpan span_;
  std::unique_ptr<CellFormatter> values_;
};

// Holds the extension's storage array alive for the storage formatter.
class ExtensionFormatter final : public CellFormatter {
 public:
  ExtensionFormatter(const arrow::Array& array, std::shared_ptr<arrow::Array> storage,
                     std::unique_ptr<CellFormatter> inner)
      : CellFormatter(array), storage_(std::move(storage)), inner_(std::move(inner)) {}
  arrow::Status append_value(std::int64_t row, std::string& out, bool nested) override {
    // No null test is needed here: an extension array shares the validity of its storage, so a row
    // that is not null outside is not null inside.
    return inner_->append_value(row, out, nested);
  }

 private:
  std::shared_ptr<arrow::Array> storage_;
  std::unique_ptr<CellFormatter> inner_;
};

// A formatter that keeps an array alive which it does not hold otherwise (a struct's sliced
// fields are fresh arrays).
template <class F, class... Args>
std::unique_ptr<CellFormatter> owned(Args&&... args) {
  return std::make_unique<F>(std::forward<Args>(args)...);
}

// Picks the formatter for the array's type and calls itself for child arrays, so an unsupported
// type at any depth fails the whole column before a cell is written. List, map, dictionary and
// run-end children are held by their parent array, which the caller must keep alive. name_unit
// falls back to false wherever a call does not pass it on, as for list elements.
arrow::Result<std::unique_ptr<CellFormatter>> make_formatter(const arrow::Array& array,
                                                             bool name_unit) {
  switch (array.type_id()) {
    case Type::NA:
      return owned<NullFormatter>(array);
    case Type::BOOL:
      return owned<ValueFormatter<arrow::BooleanType>>(array);
    case Type::INT8:
      return owned<ValueFormatter<arrow::Int8Type>>(array);
    case Type::INT16:
      return owned<ValueFormatter<arrow::Int16Type>>(array);
    case Type::INT32:
      return owned<ValueFormatter<arrow::Int32Type>>(array);
    case Type::INT64:
      return owned<ValueFormatter<arrow::Int64Type>>(array);
    case Type::UINT8:
      return owned<ValueFormatter<arrow::UInt8Type>>(array);
    case Type::UINT16:
      return owned<ValueFormatter<arrow::UInt16Type>>(array);
    case Type::UINT32:
      return owned<ValueFormatter<arrow::UInt32Type>>(array);
    case Type::UINT64:
      return owned<ValueFormatter<arrow::UInt64Type>>(array);
    case Type::HALF_FLOAT:
      return owned<ValueFormatter<arrow::HalfFloatType>>(array);
    case Type::FLOAT:
      return owned<ValueFormatter<arrow::FloatType>>(array);
    case Type::DOUBLE:
      return owned<ValueFormatter<arrow::DoubleType>>(array);
    case Type::DECIMAL32:
      return owned<DecimalFormatter<arrow::Decimal32Type>>(array);
    case Type::DECIMAL64:
      return owned<DecimalFormatter<arrow::Decimal64Type>>(array);
    case Type::DECIMAL128:
      return owned<DecimalFormatter<arrow::Decimal128Type>>(array);
    case Type::DECIMAL256:
      return owned<DecimalFormatter<arrow::Decimal256Type>>(array);
    case Type::DATE32:
      return owned<ValueFormatter<arrow::Date32Type>>(array);
    case Type::DATE64:
      return owned<Date64Formatter>(array);
    case Type::TIMESTAMP:
      return owned<ClockFormatter<arrow::TimestampType>>(array, name_unit);
    case Type::TIME32:
      return owned<ClockFormatter<arrow::Time32Type>>(array, name_unit);
    case Type::TIME64:
      return owned<ClockFormatter<arrow::Time64Type>>(array, name_unit);
    // Reached only for durations inside another type, since SideRenderer::make keeps a top-level
    // duration column away from this function.
    case Type::DURATION:
      return owned<ValueFormatter<arrow::DurationType>>(array);
    case Type::INTERVAL_MONTHS:
      return owned<ValueFormatter<arrow::MonthIntervalType>>(array);
    case Type::INTERVAL_DAY_TIME:
      return owned<ValueFormatter<arrow::DayTimeIntervalType>>(array);
    case Type::INTERVAL_MONTH_DAY_NANO:
      return owned<ValueFormatter<arrow::MonthDayNanoIntervalType>>(array);
    case Type::STRING:
      return owned<TextFormatter<arrow::StringArray>>(array);
    case Type::LARGE_STRING:
      return owned<TextFormatter<arrow::LargeStringArray>>(array);
    case Type::STRING_VIEW:
      return owned<TextFormatter<arrow::StringViewArray>>(array);
    case Type::BINARY:
      return owned<HexFormatter<arrow::BinaryArray>>(array);
    case Type::LARGE_BINARY:
      return owned<HexFormatter<arrow::LargeBinaryArray>>(array);
    case Type::BINARY_VIEW:
      return owned<HexFormatter<arrow::BinaryViewArray>>(array);
    case Type::FIXED_SIZE_BINARY:
      return owned<HexFormatter<arrow::FixedSizeBinaryArray>>(array);
    case Type::LIST: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values, make_formatter(*static_cast<const arrow::ListArray&>(array).values()));
      return owned<ListFormatter<arrow::ListArray>>(array, std::move(values));
    }
    case Type::LARGE_LIST: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values, make_formatter(*static_cast<const arrow::LargeListArray&>(array).values()));
      return owned<ListFormatter<arrow::LargeListArray>>(array, std::move(values));
    }
    case Type::LIST_VIEW: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values, make_formatter(*static_cast<const arrow::ListViewArray&>(array).values()));
      return owned<ListFormatter<arrow::ListViewArray>>(array, std::move(values));
    }
    case Type::LARGE_LIST_VIEW: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values,
          make_formatter(*static_cast<const arrow::LargeListViewArray&>(array).values()));
      return owned<ListFormatter<arrow::LargeListViewArray>>(array, std::move(values));
    }
    case Type::FIXED_SIZE_LIST: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values,
          make_formatter(*static_cast<const arrow::FixedSizeListArray&>(array).values()));
      return owned<ListFormatter<arrow::FixedSizeListArray>>(array, std::move(values));
    }
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapArray&>(array);
      TELVA_ARROW_ASSIGN_OR_RETURN(auto keys, make_formatter(*map.keys()));
      TELVA_ARROW_ASSIGN_OR_RETURN(auto items, make_formatter(*map.items()));
      return owned<MapFormatter>(array, std::move(keys), std::move(items));
    }
    case Type::STRUCT: {
      const auto& st = static_cast<const arrow::StructArray&>(array);
      std::vector<std::shared_ptr<arrow::Array>> children;
      std::vector<std::unique_ptr<CellFormatter>> formatters;
      for (int i = 0; i < st.num_fields(); ++i) {
        children.push_back(st.field(i));
        // The formatter refers to the array and not to the shared_ptr, so it stays valid when the
        // vector grows and when it is later moved into the StructFormatter.
        TELVA_ARROW_ASSIGN_OR_RETURN(auto f, make_formatter(*children.back()));
        formatters.push_back(std::move(f));
      }
      return owned<StructFormatter>(array, std::move(children), std::move(formatters));
    }
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION: {
      const auto& un = static_cast<const arrow::UnionArray&>(array);
      std::vector<std::shared_ptr<arrow::Array>> children;
      std::vector<std::unique_ptr<CellFormatter>> formatters;
      for (int i = 0; i < un.num_fields(); ++i) {
        // Kept for the same reason as a struct's fields: the returned array may be a fresh slice
        // that nothing else holds.
        children.push_back(un.field(i));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto f, make_formatter(*children.back()));
        formatters.push_back(std::move(f));
      }
      return owned<UnionFormatter>(array, std::move(children), std::move(formatters));
    }
    case Type::DICTIONARY: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values,
          make_formatter(*static_cast<const arrow::DictionaryArray&>(array).dictionary(),
                         name_unit));
      return owned<DictionaryFormatter>(array, std::move(values));
    }
    case Type::RUN_END_ENCODED: {
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto values,
          make_formatter(*static_cast<const arrow::RunEndEncodedArray&>(array).values()));
      return owned<RunEndEncodedFormatter>(array, std::move(values));
    }
    case Type::EXTENSION: {
      auto storage = static_cast<const arrow::ExtensionArray&>(array).storage();
      // The reference taken here stays good after storage is moved into the formatter, because
      // only the pointer moves and the array stays where it is.
      TELVA_ARROW_ASSIGN_OR_RETURN(auto inner, make_formatter(*storage, name_unit));
      return owned<ExtensionFormatter>(array, std::move(storage), std::move(inner));
    }
    case Type::MAX_ID:
      break;
  }
  // Also reached by a type id that has no case above. The message names the innermost type without
  // a form, not the column's whole type.
  return arrow::Status::NotImplemented("no display form for values of type ",
                                       common::type_display(*array.type()));
}

// Writes a 128-bit value in base 10, for which std::to_string has no overload. The digits come out
// lowest first and are then copied in reverse. The largest value has 39 digits, so the buffer of
// 40 is enough. Zero returns early, since the loop would produce no digit for it.
std::string decimal_text(unsigned __int128 value) {
  if (value == 0) return "0";
  char buffer[40];
  int n = 0;
  while (value != 0) {
    buffer[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out;
  while (n > 0) out.push_back(buffer[--n]);
  return out;
}

}  // namespace

// Writes a duration as ISO 8601 seconds, whatever its unit, so 1 s and 1000 ms both read PT1S. For
// -1500 ms, t is -1'500'000'000 ns, the magnitude splits into 1 and 500'000'000, and the result is
// -PT1.5S. Zero gives PT0S.
std::string render_duration(std::int64_t value, arrow::TimeUnit::type unit) {
  // Widened before the multiplication: the largest 64-bit count of seconds is about 9.2e27 ns, far
  // past 64 bits. The negation below cannot overflow in this width either.
  const __int128 t = static_cast<__int128>(value) * common::nanos_per_unit(unit);
  const unsigned __int128 magnitude =
      t < 0 ? static_cast<unsigned __int128>(-t) : static_cast<unsigned __int128>(t);
  std::string out = t < 0 ? "-PT" : "PT";
  out.append(decimal_text(magnitude / 1'000'000'000));
  const auto fraction = static_cast<std::uint32_t>(magnitude % 1'000'000'000);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // The zeros lost in the number have to come back before the trailing ones are cut. For 1050 ms
    // the fraction is 50'000'000, eight digits; padded to 050000000 and trimmed it gives 05, so
    // PT1.05S and not PT1.5S. The fraction is below 10^9, so the subtraction cannot wrap, and it
    // is not zero, so the trimming stops.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('S');
  return out;
}

TableResult<SideRenderer> SideRenderer::make(std::shared_ptr<arrow::Array> column,
                                             const DisplayOptions& options) {
  TELVA_CHECK(column != nullptr, "a column to render");
  SideRenderer renderer;
  renderer.null_text_ = options.null_text;
  // A duration column gets no formatter, and render takes the null formatter_ as the sign to use
  // render_duration.
  if (column->type_id() != arrow::Type::DURATION) {
    // The formatter tree has one level per type level; a type this deep was refused before any
    // column reached a renderer.
    if (schema::nested_deeper_than(*column->type(), schema::kMaxTypeDepth)) {
      return telva_base::fail(
          TableDiffError::read("cannot render values of a type nested deeper "
                               "than " +
                               std::to_string(schema::kMaxTypeDepth) + " levels"));
    }
    TELVA_ASSIGN_OR_RETURN(renderer.formatter_,
                           from_arrow(make_formatter(*column, options.unit_out_of_range)));
  }
  // Moved only after the formatter tree was built from *column. The tree refers to the array
  // itself, so it stays valid, and column_ now keeps that array alive.
  renderer.column_ = std::move(column);
  return renderer;
}

// Defined here because destroying formatter_ needs the complete CellFormatter, which this source
// file defines.
SideRenderer::SideRenderer(SideRenderer&&) noexcept = default;
SideRenderer& SideRenderer::operator=(SideRenderer&&) noexcept = default;
SideRenderer::~SideRenderer() = default;

TableResult<std::string> SideRenderer::render(std::int64_t row,
                                              std::string_view column_name) const {
  // An index outside the column is a caller's mistake and is caught by a check, not returned as an
  // error.
  TELVA_CHECK(row >= 0 && row < column_->length(), "rendered row inside its column");
  if (formatter_ == nullptr) {
    const auto& durations = static_cast<const arrow::DurationArray&>(*column_);
    const auto unit = static_cast<const arrow::DurationType&>(*column_->type()).unit();
    return render_duration(durations.Value(row), unit);
  }
  if (column_->IsNull(row)) return null_text_;
  std::string text;
  // The root starts in the top-level form; containers switch to the nested form for their
  // children. column_name serves only to name the column if Arrow reports a failure.
  const arrow::Status status = formatter_->append_value(row, text, /*nested=*/false);
  if (!status.ok()) {
    return telva_base::fail(TableDiffError::render(std::string(column_name), status.ToString()));
  }
  return text;
}

TableStatus check_distinct_renderings(std::string_view change,
                                      const std::optional<std::string>& old_text,
                                      const std::optional<std::string>& new_text,
                                      std::string_view column_name) {
  // Applies to "value_changed" alone; any other change passes even with equal texts. Two absent
  // texts count as equal, since empty optionals compare equal. Without this test a report could
  // show a change from 5 to 5 with nothing to tell the sides apart.
  if (change == "value_changed" && old_text == new_text) {
    return telva_base::fail(TableDiffError::identical_rendering(std::string(column_name)));
  }
  return {};
}

}  // namespace telva_arrow::cells
