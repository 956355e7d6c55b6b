// The display text of an Arrow data type, used wherever a type is shown to a user: schema
// changes, error messages and the Python layer's own messages.
//
// Arrow C++'s DataType::ToString() reads "int32", "string", "timestamp[ns, tz=UTC]"; the table
// diff shows its own, fixed names instead. Plain types have pinned names ("Null", "Boolean",
// "Int8" ... "UInt64", "Float16", "Float32", "Float64", "Utf8", "LargeUtf8", "Utf8View",
// "Binary", "LargeBinary", "BinaryView", "Date32", "Date64"). Parameterised types are written as
// their name followed by their parameters in parentheses, separated by ", ":
//
//   Timestamp(Nanosecond)                  Timestamp(Millisecond, "Europe/Paris")
//   Time32(Second)  Time64(Microsecond)   Duration(Millisecond)
//   Interval(YearMonth)  Interval(DayTime)  Interval(MonthDayNano)
//   Decimal32(9, 2)  Decimal64(18, 2)  Decimal128(38, 10)  Decimal256(76, -3)
//   FixedSizeBinary(16)
//   List(item: Int64)  LargeList(...)  ListView(...)  LargeListView(...)
//   FixedSizeList(item: Int64, 3)
//   Struct(a: Int64, b: Utf8 not null)     Struct()
//   Map(key: Utf8 not null, value: Int64)  Map(..., sorted)
//   SparseUnion(0 a: Int64, 1 b: Utf8)    DenseUnion(...)
//   Dictionary(Int16, Utf8)                Dictionary(Int8, Utf8, ordered)
//   RunEndEncoded(Int32, Utf8)
//   Extension(arrow.uuid, FixedSizeBinary(16))
//
// A child field is written "name: Type", followed by " not null" when it is not nullable; a name
// that is empty or holds a character that could be mistaken for this syntax (or is not printable)
// is written in the quoted form of column names. A time zone is always quoted that way. Units are
// Second, Millisecond, Microsecond and Nanosecond. Unit names and zone follow the Timestamp type's
// own parameters; metadata is never shown.
//
// The walk over the type uses an explicit stack, so a type of any depth is displayed without deep
// native recursion.
#pragma once

#include <arrow/type_fwd.h>

#include <string>
#include <string_view>

namespace telva_arrow::common {

std::string type_display(const arrow::DataType& type);

// "Second", "Millisecond", "Microsecond" or "Nanosecond".
std::string_view time_unit_name(arrow::TimeUnit::type unit) noexcept;

}  // namespace telva_arrow::common
