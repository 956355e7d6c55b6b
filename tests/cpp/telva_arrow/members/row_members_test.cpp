// Key classification and the row members of the sequential path: the outcome of every row-count
// combination, the member schemas, the unsharing of small selections, and the order of
// duplicate_keys.
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/spool/partition_spill.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_arrow/plan/plan_builder.hpp"

namespace telva_arrow::members {
namespace {

using varnel_test::arr;
using varnel_test::batch_from_json;
using varnel_test::MemoryTableInput;

key_pass::SidePass side(std::vector<std::pair<int, int>> key_and_row) {
  key_pass::SidePass pass;
  for (auto [key, row] : key_and_row) {
    pass.pairs.push_back(
        key_pass::KeyRowHash{static_cast<u128>(key) << 70 | 1, static_cast<u128>(row)});
  }
  return pass;
}

u128 k(int key) {
  return static_cast<u128>(key) << 70 | 1;
}

TEST(SequentialResult, ClassifiesByRowCounts) {
  // key: 1 unchanged, 2 changed, 3 removed, 4 added, 5 (2, 0), 6 (1, 2) with an equal row,
  // 7 (0, 2), 8 (3, 3).
  key_pass::SidePass left =
      side({{8, 0}, {1, 10}, {2, 20}, {3, 30}, {5, 1}, {5, 1}, {6, 6}, {8, 0}, {8, 1}});
  key_pass::SidePass right =
      side({{6, 6}, {1, 10}, {2, 21}, {4, 40}, {6, 7}, {7, 0}, {7, 0}, {8, 0}, {8, 0}, {8, 2}});
  left.null_keys = {k(3), k(5)};
  right.null_keys = {k(5), k(4)};
  const key_pass::ClassifiedKeys result =
      key_pass::sequential_result(std::move(left), std::move(right));
  const key_pass::Classified& c = result.classified;
  EXPECT_EQ(c.changed, std::vector<u128>{k(2)});
  EXPECT_EQ(c.removed, (key_pass::KeySet{k(3)}));
  EXPECT_EQ(c.added, (key_pass::KeySet{k(4)}));
  EXPECT_EQ(c.duplicates, (key_pass::DuplicateMap{
                              {k(5), {2, 0}}, {k(6), {1, 2}}, {k(7), {0, 2}}, {k(8), {3, 3}}}));
  EXPECT_EQ(result.null_keys, (key_pass::KeySet{k(3), k(4), k(5)}));
  // No captured right rows: that form of the key pass's result is the partitioned pass's alone.
  static_assert(std::is_same_v<decltype(key_pass::sequential_result(key_pass::SidePass{},
                                                                    key_pass::SidePass{})),
                               key_pass::ClassifiedKeys>);

  const key_pass::ClassifiedKeys empty =
      key_pass::sequential_result(key_pass::SidePass{}, key_pass::SidePass{});
  EXPECT_TRUE(empty.classified.changed.empty() && empty.classified.added.empty() &&
              empty.classified.removed.empty() && empty.classified.duplicates.empty() &&
              empty.null_keys.empty());
}

TEST(RowMemberSchemas, DuplicateKeysKeyOnlyAndSpill) {
  const auto meta = arrow::key_value_metadata({"m"}, {"1"});
  const auto left = arrow::schema(
      {arrow::field("v", arrow::utf8_view(), false, meta),
       arrow::field(
           "k", arrow::dictionary(arrow::int8(), arrow::dictionary(arrow::int8(), arrow::utf8())),
           false, meta),
       arrow::field("b", arrow::binary_view()),
       arrow::field("d", arrow::dictionary(arrow::int16(), arrow::binary_view()))},
      meta);
  const plan::DupKeySchema dups = plan::dup_key_schema(*left, {"v", "k", "nope"});
  const auto inner_dict = arrow::dictionary(arrow::int8(), arrow::utf8());
  EXPECT_TRUE(dups.schema->Equals(
      *arrow::schema({arrow::field("v", arrow::utf8_view()), arrow::field("k", inner_dict),
                      arrow::field("nope", arrow::null()),
                      arrow::field("left_count", arrow::int64(), false),
                      arrow::field("right_count", arrow::int64(), false)}),
      /*check_metadata=*/true));
  ASSERT_EQ(dups.key_types.size(), 3u);
  EXPECT_TRUE(dups.key_types[1]->Equals(*inner_dict));

  const auto key_only = key_only_schema(dups.schema->fields());
  EXPECT_EQ(key_only->num_fields(), 3);
  EXPECT_EQ(key_only->field(0), dups.schema->field(0));

  const auto spill = spool::spill_schema(left->fields(), {3, 0, 2});
  EXPECT_TRUE(spill->Equals(*arrow::schema({arrow::field("d", arrow::large_binary()),
                                            arrow::field("v", arrow::large_utf8(), false, meta),
                                            arrow::field("b", arrow::large_binary())}),
                            /*check_metadata=*/true));
  EXPECT_EQ(spill->metadata(), nullptr);

  const hashing::SideColumns columns = plan::side_columns(*left, {"k", "absent"}, {"b", "v"});
  EXPECT_EQ(columns.key_positions, std::vector<std::size_t>{1});
  EXPECT_EQ(columns.value_positions, (std::vector<std::size_t>{2, 0}));
}

// A selection of at most half a batch is copied out of the source's buffers; a larger one keeps
// sharing them; an empty one appends nothing.
TEST(PushFiltered, UnsharesSmallSelections) {
  const auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  // Ten rows backed by a large allocation, as a batch read from a big file is.
  arrow::Int64Builder large;
  ASSERT_TRUE(large.Reserve(100'000).ok());
  for (int i = 0; i < 100'000; ++i) large.UnsafeAppend(i);
  const auto source =
      arrow::RecordBatch::Make(schema, 100'000, {large.Finish().ValueOrDie()})->Slice(0, 10);
  const auto* source_data = source->column(0)->data()->buffers[1]->data();
  const auto kept = [&](int n) {
    std::vector<bool> mask(10, false);
    for (int i = 0; i < n; ++i) mask[static_cast<std::size_t>(2 * i % 10 + (2 * i >= 10))] = true;
    return mask;
  };
  for (int n : {0, 5, 6, 10}) {
    SCOPED_TRACE(n);
    common::BatchList out;
    ASSERT_TRUE(common::push_filtered(source, kept(n), out).ok());
    if (n == 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->num_rows(), n);
    const auto& buffer = out[0]->column(0)->data()->buffers[1];
    if (n == 10) {
      EXPECT_EQ(buffer->data(), source_data);  // the very same batch
    } else if (n <= 5) {
      EXPECT_LT(buffer->capacity(), 1024);
    }
  }
}

// duplicate_keys lists left captures in the order of their first left row (across and within
// batches), then keys only on the right in right order, whatever the key hashes.
TEST(MaterializeRowMembers, DuplicateKeysOrderAndCounts) {
  const auto schema =
      arrow::schema({arrow::field("k", arrow::dictionary(arrow::int8(), arrow::utf8())),
                     arrow::field("v", arrow::int8())});
  const auto batch = [&](const std::string& indices, const std::string& values) {
    const auto keys = varnel_test::dict_arr(schema->field(0)->type(), indices,
                                            R"(["a", "b", "c", "d", "e", "f", "g", "h"])");
    return arrow::RecordBatch::Make(schema, keys->length(), {keys, arr(arrow::int8(), values)});
  };
  // Left: a b e c b f f g, then g h c. Right: h d d, then d a.
  MemoryTableInput left(schema, {batch("[0, 1, 4, 2, 1, 5, 5, 6]", "[1, 2, 3, 4, 5, 6, 7, 8]"),
                                 batch("[6, 7, 2]", "[9, 10, 11]")});
  MemoryTableInput right(schema, {batch("[7, 3, 3]", "[1, 1, 1]"), batch("[3, 0]", "[2, 2]")});
  // Left counts: a 1, b 2, e 1, c 2, f 2, g 2, h 1. Right: h 1, d 3, a 1. So e is removed, a and
  // h are changed, and b, c, f, g, d are duplicated.
  auto hasher = hashing::RowHasher::make();
  ASSERT_TRUE(hasher.ok());
  const hashing::SideColumns columns{{0}, {1}};
  const std::vector<std::string> key = {"k"};
  const auto hashes = [&](MemoryTableInput& input) {
    key_pass::SidePass pass;
    auto reader = *input.open();
    std::shared_ptr<arrow::RecordBatch> b;
    while (reader->ReadNext(&b).ok() && b) {
      const auto keys = hashing::hash_batch_keys(*b, {0}, key, *hasher);
      for (auto h : *keys) pass.pairs.push_back({h, 0});
    }
    return pass;
  };
  key_pass::ClassifiedKeys pass = key_pass::sequential_result(hashes(left), hashes(right));
  const plan::DupKeySchema dups = plan::dup_key_schema(*schema, key);
  const plan::DiffPlan plan = plan::resolve_plan(schema, schema, key, *hasher, 1);
  ASSERT_EQ(plan.columns(Side::Left).key_positions, columns.key_positions);
  ASSERT_EQ(plan.columns(Side::Right).value_positions, columns.value_positions);
  auto members = materialize_row_members(left, right, plan, pass.classified);
  ASSERT_TRUE(members.ok()) << members.error().message();
  // b first seen at left row 1, c at row 3, f at row 5, g at row 7; d only on the right.
  EXPECT_TRUE(members->duplicate_keys->Equals(*batch_from_json(
      dups.schema, R"([["b", 2, 0], ["c", 2, 0], ["f", 2, 0], ["g", 2, 0], ["d", 0, 3]])")))
      << members->duplicate_keys->ToString();
  EXPECT_EQ(members->rows_removed->ToString(), batch("[4]", "[3]")->ToString());
  EXPECT_TRUE(members->rows_removed->schema()->Equals(*schema));
  EXPECT_EQ(members->rows_added->num_rows(), 0);
}

}  // namespace
}  // namespace telva_arrow::members
