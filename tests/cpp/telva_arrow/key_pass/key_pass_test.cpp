// The key pass's read-ahead, which chooses between the single-threaded and the partitioned pass.
#include "telva_arrow/key_pass/key_pass_internal.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>

#include "telva_arrow/memory_table_input.hpp"

namespace telva_arrow::key_pass {
namespace {

using varnel_test::MemoryTableInput;

// The read-ahead that chooses the path stops at the batch that passes a limit and keeps it.
TEST(PeekSide, StopsAtTheBatchThatPassesALimit) {
  const auto schema = arrow::schema({arrow::field("id", arrow::int64())});
  const auto rows = [&](std::int64_t n) {
    arrow::Int64Builder builder;
    for (std::int64_t i = 0; i < n; ++i) (void)builder.Append(i);
    return arrow::RecordBatch::Make(schema, n, {builder.Finish().ValueOrDie()});
  };
  {
    MemoryTableInput input(schema, {rows(49'999), rows(0)});
    auto peeked = peek_side(*input.open());
    ASSERT_TRUE(peeked.ok());
    EXPECT_TRUE(peeked->ended);
    EXPECT_EQ(peeked->prefix.size(), 2u);
  }
  {
    MemoryTableInput input(schema, {rows(49'999), rows(1), rows(5)});
    auto peeked = peek_side(*input.open());
    ASSERT_TRUE(peeked.ok());
    EXPECT_FALSE(peeked->ended);
    EXPECT_EQ(peeked->prefix.size(), 2u);
    std::shared_ptr<arrow::RecordBatch> next;
    ASSERT_TRUE(peeked->reader->ReadNext(&next).ok());
    EXPECT_EQ(next->num_rows(), 5);
  }
  {
    // 64 MiB of array memory in few rows: a large string stops the read-ahead.
    const auto text = arrow::schema({arrow::field("s", arrow::large_utf8())});
    arrow::LargeStringBuilder builder;
    ASSERT_TRUE(builder.Append(std::string(kPeekMemoryLimit, 'x')).ok());
    const auto big = arrow::RecordBatch::Make(text, 1, {builder.Finish().ValueOrDie()});
    MemoryTableInput input(text, {big, big});
    auto peeked = peek_side(*input.open());
    ASSERT_TRUE(peeked.ok());
    EXPECT_FALSE(peeked->ended);
    EXPECT_EQ(peeked->prefix.size(), 1u);
  }
  {
    MemoryTableInput input(schema, {rows(3), rows(3)});
    input.fail_before(1);
    auto peeked = peek_side(*input.open());
    ASSERT_FALSE(peeked.ok());
    EXPECT_EQ(peeked.error().message(),
              "failed to read table data: IOError: injected read failure");
  }
}

}  // namespace
}  // namespace telva_arrow::key_pass
