/*
 * These tests pin down which error wins when a table pair cannot be diffed as asked. The diff
 * helper indexes both schemas by name and computes the change list, which check_keys takes along
 * with the schemas and the key columns. The second test needs no comparison of sides and hands one
 * field list and a key to reject_unhashable_columns. Expected errors are compared as whole values,
 * so column name, side and rendered type must all match.
 */
#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_arrow/schema/schema_diff_internal.hpp"

#include <arrow/extension/uuid.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace telva_arrow::plan {
namespace {

using arrow::field;

std::vector<schema::SchemaChange> diff(const arrow::Schema& left, const arrow::Schema& right) {
  auto li = schema::index_by_name(left.fields(), Side::Left);
  auto ri = schema::index_by_name(right.fields(), Side::Right);
  // EXPECT records a failure but does not leave the function, so callers must pass schemas whose
  // fields index without error before the dereferences below.
  EXPECT_TRUE(li.ok() && ri.ok());
  return schema::diff_schemas(left.fields(), right.fields(), *li, *ri);
}

TEST(SchemaKeys, CheckedKeyByKeyLeftThenRightThenType) {
  const auto left = arrow::schema({field("id", arrow::int32()), field("b", arrow::utf8())});
  const auto right = arrow::schema({field("id", arrow::int64()), field("a", arrow::utf8())});
  const auto changes = diff(*left, *right);
  struct Case {
    std::vector<std::string> key;
    TableDiffError error;
  };
  // Each key column is looked up on both sides before the next one is considered. With {"b", "a"},
  // b exists on the left but not on the right and is reported, although a is missing on the left;
  // checking the whole key against the left first would name a instead. "zz" is on neither side,
  // and the left is reported.
  const std::vector<Case> cases = {
      {{"zz"}, TableDiffError::missing_key_column("zz", Side::Left)},
      {{"a", "b"}, TableDiffError::missing_key_column("a", Side::Left)},
      {{"b", "a"}, TableDiffError::missing_key_column("b", Side::Right)},
      {{"id"}, TableDiffError::key_type_mismatch("id")},
  };
  for (const auto& c : cases) {
    auto status = check_keys(*left, *right, changes, c.key);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error) << c.error.message();
  }
  // Utf8 and Utf8View count as matching key types, the two sides may order their columns
  // differently, and naming "k" twice in the key is accepted.
  const auto same = arrow::schema({field("id", arrow::int32()), field("k", arrow::utf8())});
  const auto other = arrow::schema({field("k", arrow::utf8_view()), field("id", arrow::int32())});
  EXPECT_TRUE(check_keys(*same, *other, diff(*same, *other), {"k", "id", "k"}).ok());
}

TEST(RejectUnhashableColumns, KeysAndScalarsMustBeHashableNestedValuesAreSkipped) {
  using arrow::field;
  const auto fsl = arrow::fixed_size_list(arrow::int8(), 2);
  struct Case {
    arrow::FieldVector fields;
    std::vector<std::string> key;
    std::optional<TableDiffError> error;
  };
  // The struct column that passes as a value in the first case is refused in the second, where it
  // is the key. A dictionary is judged by its values: large strings pass, lists do not. The third
  // case holds two refused columns and reports dl, the earlier field; the fourth shows that r is
  // refused on its own as well.
  const std::vector<Case> cases = {
      {{field("id", arrow::int64()), field("s", arrow::struct_({field("a", arrow::int8())})),
        field("l", arrow::list(arrow::utf8())),
        field("m", arrow::map(arrow::utf8(), arrow::int8())), field("f", fsl),
        field("u", arrow::dense_union({field("a", arrow::int8())})),
        field("lv", arrow::large_list_view(arrow::int8())),
        field("d", arrow::dictionary(arrow::int8(), arrow::large_utf8())),
        field("uuid", arrow::extension::uuid()), field("n", arrow::null())},
       {"id"},
       std::nullopt},
      {{field("id", arrow::struct_({field("a", arrow::int8())}))},
       {"id"},
       TableDiffError::unhashable_column("id", "Struct(a: Int8)")},
      {{field("id", arrow::int64()),
        field("dl", arrow::dictionary(arrow::int8(), arrow::list(arrow::int8()))),
        field("r", arrow::run_end_encoded(arrow::int32(), arrow::int8()))},
       {"id"},
       TableDiffError::unhashable_column("dl", "Dictionary(Int8, List(item: Int8))")},
      {{field("id", arrow::int64()),
        field("r", arrow::run_end_encoded(arrow::int32(), arrow::int8()))},
       {"id"},
       TableDiffError::unhashable_column("r", "RunEndEncoded(Int32, Int8)")},
  };
  for (const auto& c : cases) {
    auto status = reject_unhashable_columns(c.fields, c.key);
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.error) << status.error().message();
    }
  }
}

}  // namespace
}  // namespace telva_arrow::plan
