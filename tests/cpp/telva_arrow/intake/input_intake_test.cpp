// The intake's memory budget: batches held while they and the engine's share of the rows fit, and
// spooled after all when later rows outgrow it, the input reading back the same either way.
#include "telva_arrow/intake/input_intake.hpp"

#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using telva_arrow::intake::HeldBudget;
using telva_arrow::intake::InputIntake;
using telva_arrow::intake::SpooledInput;

constexpr std::int64_t kRows = 10'000;
constexpr std::uint64_t kRowShare = kRows * HeldBudget::kEngineBytesPerRow;

std::vector<std::shared_ptr<arrow::RecordBatch>> numbered_batches(int count, std::int64_t first) {
  const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int b = 0; b < count; ++b) {
    arrow::Int64Builder builder;
    EXPECT_TRUE(builder.Reserve(kRows).ok());
    for (std::int64_t i = 0; i < kRows; ++i) builder.UnsafeAppend(first + b * kRows + i);
    batches.push_back(arrow::RecordBatch::Make(schema, kRows, {*builder.Finish()}));
  }
  return batches;
}

std::unique_ptr<SpooledInput> take_in(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, HeldBudget& budget) {
  auto intake = InputIntake::open(batches[0]->schema(), 1, budget);
  EXPECT_TRUE(intake.ok());
  for (const auto& batch : batches) EXPECT_TRUE(intake->add(batch).ok());
  EXPECT_TRUE(intake->end_of_batches().ok());
  auto input = std::move(*intake).finish();
  EXPECT_TRUE(input.ok());
  return std::move(*input);
}

std::vector<bool> held(const SpooledInput& input,
                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<bool> out;
  for (const auto& batch : batches) out.push_back(input.holds(*batch->column_data(0)->buffers[1]));
  return out;
}

void expect_reads(const SpooledInput& input,
                  const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  for (int round = 0; round < 2; ++round) {
    auto reader = input.open();
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto table = (*reader)->ToTable();
    ASSERT_TRUE(table.ok()) << table.status().ToString();
    auto expected = arrow::Table::FromRecordBatches(batches);
    EXPECT_TRUE((*table)->Equals(**expected));
  }
}

// Four left batches of 10,000 rows, then four right ones. Each budget holds the left batches while
// they and the rows counted fit; the right's rows come later and count too, so that the excess is
// spooled after all: the right's held batches first, the last ones first, then the left's.
TEST(HeldBudget, WhatLaterRowsOutgrowIsSpooledAfterAllLastBatchesFirst) {
  const auto left = numbered_batches(4, 0);
  const auto right = numbered_batches(4, 0);
  const auto bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*left[0]));
  struct Case {
    std::uint64_t limit;
    std::vector<bool> left_held;
    std::vector<bool> right_held;
  };
  const std::vector<Case> cases = {
      {0, {false, false, false, false}, {false, false, false, false}},
      // Every batch fits when it comes; the right's rows then leave room for all left batches but
      // none of the right's.
      {4 * bytes + 8 * kRowShare, {true, true, true, true}, {false, false, false, false}},
      {5 * bytes + 8 * kRowShare, {true, true, true, true}, {true, false, false, false}},
      // Less room: once the right's held batches are spooled, the left's last ones follow.
      {2 * bytes + 8 * kRowShare, {true, true, false, false}, {false, false, false, false}},
      {bytes + 8 * kRowShare, {true, false, false, false}, {false, false, false, false}},
      // The rows alone outgrow it: nothing stays held.
      {8 * kRowShare - 1, {false, false, false, false}, {false, false, false, false}},
      {8 * bytes + 8 * kRowShare, {true, true, true, true}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    HeldBudget budget(c.limit);
    const auto left_input = take_in(left, budget);
    const auto right_input = take_in(right, budget);
    auto fitted = telva_arrow::intake::fit_budget(budget, *left_input, *right_input);
    ASSERT_TRUE(fitted.ok()) << fitted.error().message();
    EXPECT_EQ(held(*left_input, left), c.left_held);
    EXPECT_EQ(held(*right_input, right), c.right_held);
    EXPECT_TRUE(c.limit < 8 * kRowShare || budget.excess() == 0);
    expect_reads(*left_input, left);
    expect_reads(*right_input, right);
  }
}

}  // namespace
