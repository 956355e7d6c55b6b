/*
 * Checks how two Arrow schemas are compared: the nesting limit, the name index of each side, the
 * normalization of types and the resulting list of column changes. The diff tests index both sides
 * by name and hand fields and indexes to `diff_schemas`, so columns pair up by name and not by
 * position. The type tests skip that path and compare two normalized types directly. Expected
 * changes are whole vectors, so their order, type texts and nullability flags all count. The tests
 * share no state.
 */
#include "telva_arrow/schema/schema_diff_internal.hpp"

#include <arrow/extension/uuid.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telva_arrow::schema {
namespace {

using arrow::field;

// The int64 leaf sits `depth` levels below the column; a depth of 0 gives the bare int64.
std::shared_ptr<arrow::DataType> nested_lists(int depth) {
  std::shared_ptr<arrow::DataType> t = arrow::int64();
  for (int i = 0; i < depth; ++i) t = arrow::list(t);
  return t;
}

// Column names must be unique within each schema, because `index_by_name` answers a repeated name
// with an error instead of an index.
std::vector<SchemaChange> diff(const arrow::Schema& left, const arrow::Schema& right) {
  auto li = index_by_name(left.fields(), Side::Left);
  auto ri = index_by_name(right.fields(), Side::Right);
  EXPECT_TRUE(li.ok() && ri.ok());
  return diff_schemas(left.fields(), right.fields(), *li, *ri);
}

// With the metadata flag on, Arrow also compares the names of list and map child fields, which it
// otherwise ignores. Normalization itself therefore has to remove such differences for two types
// to count as equal.
bool equivalent(const std::shared_ptr<arrow::DataType>& a,
                const std::shared_ptr<arrow::DataType>& b) {
  return normalized_type(a)->Equals(*normalized_type(b), true);
}

TEST(SchemaDepth, LimitIs128LevelsBelowTheColumn) {
  EXPECT_TRUE(check_depths({field("ok", nested_lists(128))}).ok());
  // Two columns are too deep here. The error names the first in field order, "deep", and carries
  // the limit of 128, not the depth found.
  auto status = check_depths(
      {field("a", arrow::int8()), field("deep", nested_lists(129)), field("z", nested_lists(500))});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), TableDiffError::nesting_too_deep("deep", 128));
  // Dictionary values, run-end values, map entries and extension storage all count as levels;
  // a map adds two (entries struct, then key/value).
  EXPECT_FALSE(nested_deeper_than(*arrow::dictionary(arrow::int8(), nested_lists(127)), 128));
  // The dictionary adds one level: 1 + 127 is still within 128, while 1 + 128 is past it.
  EXPECT_TRUE(nested_deeper_than(*arrow::dictionary(arrow::int8(), nested_lists(128)), 128));
  EXPECT_TRUE(nested_deeper_than(*arrow::run_end_encoded(arrow::int32(), nested_lists(128)), 128));
  // The two map levels plus 126 lists make exactly 128; one more list makes 129.
  EXPECT_FALSE(nested_deeper_than(*arrow::map(arrow::utf8(), nested_lists(126)), 128));
  EXPECT_TRUE(nested_deeper_than(*arrow::map(arrow::utf8(), nested_lists(127)), 128));
  // The storage of the extension type is at level 1, so it is deeper than 0 but not deeper than 1.
  EXPECT_TRUE(nested_deeper_than(*arrow::extension::uuid(), 0));
  EXPECT_FALSE(nested_deeper_than(*arrow::extension::uuid(), 1));
}

TEST(SchemaIndex, FirstRepeatedNameIsReportedForItsSide) {
  auto ok = index_by_name({field("a", arrow::int8()), field("b", arrow::int8())}, Side::Left);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  // Both names repeat, but the second "b" (index 2) comes before the second "a" (index 3), so "b"
  // is reported although "a" was seen first.
  auto dup = index_by_name({field("a", arrow::int8()), field("b", arrow::int8()),
                            field("b", arrow::utf8()), field("a", arrow::int8())},
                           Side::Right);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), TableDiffError::duplicate_column("b", Side::Right));
}

TEST(NormalizedType, PhysicalVariantsOfOneLogicalTypeAreEqual) {
  // The nullability of the key decides whether a list of key/value structs equals a map: with a
  // nullable key it does, with a non-nullable one it does not. For an ordinary struct field the
  // same difference is ignored.
  const auto kv_struct = [](bool key_nullable) {
    return arrow::struct_(
        {field("key", arrow::utf8(), key_nullable), field("value", arrow::int64())});
  };
  struct Pair {
    std::shared_ptr<arrow::DataType> a, b;
    bool equal;
  };
  // Offset width, view layout, dictionary encoding, list child names, nullability and sorted map
  // keys do not separate types. Time unit, time zone, decimal width and scale, fixed sizes and the
  // order of struct fields do.
  const std::vector<Pair> pairs = {
      {arrow::utf8(), arrow::large_utf8(), true},
      {arrow::utf8(), arrow::utf8_view(), true},
      {arrow::utf8(), arrow::dictionary(arrow::int16(), arrow::utf8()), true},
      {arrow::utf8(),
       arrow::dictionary(arrow::int8(), arrow::dictionary(arrow::int16(), arrow::large_utf8())),
       true},
      {arrow::binary(), arrow::large_binary(), true},
      {arrow::binary(), arrow::binary_view(), true},
      {arrow::utf8(), arrow::binary(), false},
      {arrow::list(field("element", arrow::int64(), false)), arrow::large_list(arrow::int64()),
       true},
      {arrow::list(arrow::large_utf8()), arrow::list_view(arrow::utf8()), true},
      {arrow::list(arrow::int64()), arrow::list(arrow::int32()), false},
      {arrow::list(kv_struct(true)), arrow::map(arrow::utf8(), arrow::int64()), true},
      {arrow::large_list(kv_struct(true)), arrow::map(arrow::large_utf8(), arrow::int64()), true},
      {arrow::list(kv_struct(false)), arrow::map(arrow::utf8(), arrow::int64()), false},
      {arrow::map(arrow::utf8(), arrow::int64(), /*keys_sorted=*/true),
       arrow::map(arrow::utf8_view(), arrow::int64()), true},
      {std::make_shared<arrow::MapType>(field(
           "entries",
           arrow::struct_({field("k", arrow::utf8(), false), field("v", arrow::int64())}), false)),
       arrow::map(arrow::utf8(), arrow::int64()), true},
      {arrow::struct_({field("a", arrow::int64(), false)}),
       arrow::struct_({field("a", arrow::int64(), true)}), true},
      {arrow::struct_({field("a", arrow::int64()), field("b", arrow::int64())}),
       arrow::struct_({field("b", arrow::int64()), field("a", arrow::int64())}), false},
      {arrow::struct_({field("a", arrow::large_utf8())}),
       arrow::struct_({field("a", arrow::utf8())}), true},
      {arrow::fixed_size_list(field("x", arrow::int8(), false), 2),
       arrow::fixed_size_list(arrow::int8(), 2), true},
      {arrow::fixed_size_list(arrow::int8(), 2), arrow::fixed_size_list(arrow::int8(), 3), false},
      {arrow::fixed_size_list(kv_struct(true), 1), arrow::map(arrow::utf8(), arrow::int64()),
       false},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), arrow::timestamp(arrow::TimeUnit::NANO),
       false},
      {arrow::timestamp(arrow::TimeUnit::NANO), arrow::timestamp(arrow::TimeUnit::MICRO), false},
      {arrow::decimal128(10, 2), arrow::decimal128(10, 3), false},
      {arrow::decimal128(10, 2), arrow::decimal256(10, 2), false},
      {arrow::int32(), arrow::int64(), false},
      {arrow::extension::uuid(), arrow::fixed_size_binary(16), true},
      {arrow::fixed_size_binary(16), arrow::fixed_size_binary(8), false},
  };
  for (const auto& p : pairs) {
    // A mismatch does not stop the loop, so the message prints both types to tell the failing
    // pairs apart.
    EXPECT_EQ(equivalent(p.a, p.b), p.equal) << p.a->ToString() << " vs " << p.b->ToString();
  }
}

TEST(NormalizedType, CanonicalMapShape) {
  // Key and value types are normalized too: large_utf8 and utf8_view both come out as utf8, under
  // a non-nullable key and a nullable value.
  const auto map = canonical_map(arrow::large_utf8(), arrow::utf8_view());
  const auto expected = std::make_shared<arrow::MapType>(
      field("entries",
            arrow::struct_({field("key", arrow::utf8(), false), field("value", arrow::utf8())}),
            false),
      false);
  EXPECT_TRUE(map->Equals(*expected, true)) << map->ToString();
}

TEST(SchemaDiff, ChangesInLeftOrderThenAddedInRightOrder) {
  // "c" differs only in string layout and nullability and "n" only in nullability, so neither may
  // appear in the result.
  const auto left = arrow::schema({field("a", arrow::int32()), field("b", arrow::utf8()),
                                   field("c", arrow::utf8(), false), field("n", arrow::int8())});
  const auto right =
      arrow::schema({field("c", arrow::large_utf8(), true), field("d", arrow::float64(), false),
                     field("a", arrow::int64(), false), field("n", arrow::int8(), false)});
  // "d" comes last although it is second on the right, since additions follow the left side's
  // changes. The type and nullability of a side that lacks the column are nullopt.
  const std::vector<SchemaChange> expected = {
      {"a", SchemaChangeKind::TypeChanged, "Int32", "Int64", true, false},
      {"b", SchemaChangeKind::Removed, "Utf8", std::nullopt, true, std::nullopt},
      {"d", SchemaChangeKind::Added, std::nullopt, "Float64", std::nullopt, false},
  };
  EXPECT_EQ(diff(*left, *right), expected);
  EXPECT_EQ(change_kind_text(SchemaChangeKind::Added), "added");
  EXPECT_EQ(change_kind_text(SchemaChangeKind::Removed), "removed");
  EXPECT_EQ(change_kind_text(SchemaChangeKind::TypeChanged), "type_changed");
}

TEST(SchemaDiff, TypeTextsAreTheDeclaredTypes) {
  const auto left = arrow::schema(
      {field("t", arrow::dictionary(arrow::int16(), arrow::timestamp(arrow::TimeUnit::MILLI)))});
  const auto right =
      arrow::schema({field("t", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), false)});
  // With the dictionary decoded, the two types differ only in time zone, which is enough for a
  // change. The left text still shows the dictionary, as it comes from the declared type and not
  // from the normalized one.
  const std::vector<SchemaChange> expected = {
      {"t", SchemaChangeKind::TypeChanged, "Dictionary(Int16, Timestamp(Millisecond))",
       "Timestamp(Millisecond, \"UTC\")", true, false},
  };
  EXPECT_EQ(diff(*left, *right), expected);
}

}  // namespace
}  // namespace telva_arrow::schema
