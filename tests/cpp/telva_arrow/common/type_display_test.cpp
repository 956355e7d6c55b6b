/*
 * Compares the text that type_display returns for Arrow types with exact expected strings. Two
 * tables of type and text pairs drive the first checks: one has at least one row for each Arrow
 * type id, the other holds flags and field names that need quoting. A last test nests lists 20,000
 * deep to show that the text is built without exhausting the stack. The deep type is then taken
 * apart level by level, because ordinary destruction would recurse as deeply as the nesting.
 */
#include "telva_arrow/common/type_display.hpp"

#include <arrow/extension/uuid.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace telva_arrow::common {
namespace {

using arrow::field;

struct Case {
  std::shared_ptr<arrow::DataType> type;
  std::string text;
};

// Some ids have several rows because a unit or time zone changes the text: timestamp, time32 and
// time64 appear twice each. The sparse union has codes 0 and 7 so that the text must show the type
// code, not the member's position, which would be 1 for "b".
std::vector<Case> every_type_id() {
  return {
      {arrow::null(), "Null"},
      {arrow::boolean(), "Boolean"},
      {arrow::uint8(), "UInt8"},
      {arrow::int8(), "Int8"},
      {arrow::uint16(), "UInt16"},
      {arrow::int16(), "Int16"},
      {arrow::uint32(), "UInt32"},
      {arrow::int32(), "Int32"},
      {arrow::uint64(), "UInt64"},
      {arrow::int64(), "Int64"},
      {arrow::float16(), "Float16"},
      {arrow::float32(), "Float32"},
      {arrow::float64(), "Float64"},
      {arrow::utf8(), "Utf8"},
      {arrow::binary(), "Binary"},
      {arrow::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {arrow::date32(), "Date32"},
      {arrow::date64(), "Date64"},
      {arrow::timestamp(arrow::TimeUnit::NANO), "Timestamp(Nanosecond)"},
      {arrow::timestamp(arrow::TimeUnit::SECOND, "Europe/Paris"),
       "Timestamp(Second, \"Europe/Paris\")"},
      {arrow::time32(arrow::TimeUnit::SECOND), "Time32(Second)"},
      {arrow::time32(arrow::TimeUnit::MILLI), "Time32(Millisecond)"},
      {arrow::time64(arrow::TimeUnit::MICRO), "Time64(Microsecond)"},
      {arrow::time64(arrow::TimeUnit::NANO), "Time64(Nanosecond)"},
      {arrow::month_interval(), "Interval(YearMonth)"},
      {arrow::day_time_interval(), "Interval(DayTime)"},
      {arrow::decimal128(38, 10), "Decimal128(38, 10)"},
      {arrow::decimal256(76, -3), "Decimal256(76, -3)"},
      {arrow::list(arrow::int64()), "List(item: Int64)"},
      {arrow::struct_({field("a", arrow::int64()), field("b", arrow::utf8(), false)}),
       "Struct(a: Int64, b: Utf8 not null)"},
      {arrow::sparse_union({field("a", arrow::int64()), field("b", arrow::utf8())}, {0, 7}),
       "SparseUnion(0 a: Int64, 7 b: Utf8)"},
      {arrow::dense_union({field("x", arrow::float64())}), "DenseUnion(0 x: Float64)"},
      {arrow::dictionary(arrow::int16(), arrow::utf8()), "Dictionary(Int16, Utf8)"},
      {arrow::map(arrow::utf8(), arrow::int64()), "Map(key: Utf8 not null, value: Int64)"},
      {arrow::extension::uuid(), "Extension(arrow.uuid, FixedSizeBinary(16))"},
      {arrow::fixed_size_list(field("v", arrow::float32(), false), 3),
       "FixedSizeList(v: Float32 not null, 3)"},
      {arrow::duration(arrow::TimeUnit::MILLI), "Duration(Millisecond)"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::large_binary(), "LargeBinary"},
      {arrow::large_list(field("element", arrow::int32(), false)),
       "LargeList(element: Int32 not null)"},
      {arrow::month_day_nano_interval(), "Interval(MonthDayNano)"},
      {arrow::run_end_encoded(arrow::int32(), arrow::utf8()), "RunEndEncoded(Int32, Utf8)"},
      {arrow::utf8_view(), "Utf8View"},
      {arrow::binary_view(), "BinaryView"},
      {arrow::list_view(arrow::int8()), "ListView(item: Int8)"},
      {arrow::large_list_view(arrow::int8()), "LargeListView(item: Int8)"},
      {arrow::decimal32(9, 2), "Decimal32(9, 2)"},
      {arrow::decimal64(18, 0), "Decimal64(18, 0)"},
  };
}

TEST(TypeDisplay, EveryTypeIdHasItsForm) {
  std::set<int> ids;
  for (const auto& c : every_type_id()) {
    EXPECT_EQ(type_display(*c.type), c.text) << c.type->ToString();
    // The set folds rows that share an id, so the two timestamp rows add one entry. Type ids count
    // up from 0, so the size equals MAX_ID only when no id is absent.
    ids.insert(c.type->id());
  }
  // Every id below MAX_ID is exercised, so a new Arrow type cannot slip through unnoticed.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(arrow::Type::MAX_ID));
}

// Plain names such as "item" are printed bare, while an empty name or one with a space, comma or
// quote is put in quotes, with an inner quote escaped by a backslash. The ordered and sorted flags
// appear as a last item when set.
TEST(TypeDisplay, ParametersAndNamesThatNeedCare) {
  const std::vector<Case> cases = {
      {arrow::dictionary(arrow::int8(), arrow::large_utf8(), /*ordered=*/true),
       "Dictionary(Int8, LargeUtf8, ordered)"},
      {std::make_shared<arrow::MapType>(arrow::utf8(), arrow::list(arrow::int64()), true),
       "Map(key: Utf8 not null, value: List(item: Int64), sorted)"},
      {arrow::struct_({}), "Struct()"},
      {arrow::struct_({field("first name", arrow::int8()), field("", arrow::int8()),
                       field("a\"b", arrow::int8()), field("x,y", arrow::int8())}),
       "Struct(\"first name\": Int8, \"\": Int8, \"a\\\"b\": Int8, \"x,y\": Int8)"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "+01:00"), "Timestamp(Microsecond, \"+01:00\")"},
      {arrow::dictionary(arrow::int32(), arrow::duration(arrow::TimeUnit::SECOND)),
       "Dictionary(Int32, Duration(Second))"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_display(*c.type), c.text) << c.type->ToString();
}

TEST(TypeDisplay, DeepTypesNeedNoDeepRecursion) {
  std::shared_ptr<arrow::DataType> type = arrow::int64();
  for (int i = 0; i < 20000; ++i) type = arrow::list(type);
  const std::string text = type_display(*type);
  // Each level adds the 12 characters of "List(item: )" and the innermost "Int64" adds 5, so the
  // text has 20000 * 12 + 5 = 240005 characters.
  EXPECT_EQ(text.size(), 20000 * std::string("List(item: )").size() + 5);
  EXPECT_EQ(text.substr(0, 24), "List(item: List(item: Li");
  // Release the deep type without recursing through its destructors on this thread's stack.
  std::vector<std::shared_ptr<arrow::DataType>> chain;
  while (type->num_fields() > 0) {
    // The child pointer is copied before type is moved into the chain, since type is null after
    // the move.
    auto child = type->field(0)->type();
    chain.push_back(std::move(type));
    type = std::move(child);
  }
  // The chain runs from the outermost list inwards. Each reset frees one list whose child is still
  // held by the next entry, so no destructor goes deeper than one level. Going from the inside out
  // would leave the whole nest to the last reset.
  for (auto& outer_first : chain) outer_first.reset();
}

}  // namespace
}  // namespace telva_arrow::common
