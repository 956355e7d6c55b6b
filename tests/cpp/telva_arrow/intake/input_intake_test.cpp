// The intake's memory budget: batches held while they and the engine's share of the rows fit, and
// spooled after all when later rows outgrow it, the input reading back the same either way.
#include "telva_arrow/intake/input_intake.hpp"

#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using telva_arrow::intake::HeldBudget;
using telva_arrow::intake::InputIntake;
using telva_arrow::intake::InputSide;
using telva_arrow::intake::MemoryReading;
using telva_arrow::intake::SpooledInput;

constexpr std::int64_t kRows = 10'000;
// The engine's share of four batches of each side.
constexpr std::uint64_t kRowsShare =
    4 * kRows * (HeldBudget::kLeftEngineBytesPerRow + HeldBudget::kRightEngineBytesPerRow);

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
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, HeldBudget& budget,
    SpooledInput* earlier = nullptr) {
  auto intake = InputIntake::open(batches[0]->schema(), 1, budget, earlier);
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
      {4 * bytes + kRowsShare, {true, true, true, true}, {false, false, false, false}},
      {5 * bytes + kRowsShare, {true, true, true, true}, {true, false, false, false}},
      // Less room: once the right's held batches are spooled, the left's last ones follow.
      {2 * bytes + kRowsShare, {true, true, false, false}, {false, false, false, false}},
      {bytes + kRowsShare, {true, false, false, false}, {false, false, false, false}},
      // The rows alone outgrow it: nothing stays held.
      {kRowsShare - 1, {false, false, false, false}, {false, false, false, false}},
      {8 * bytes + kRowsShare, {true, true, true, true}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    HeldBudget budget(c.limit);
    const auto left_input = take_in(left, budget);
    const auto right_input = take_in(right, budget, left_input.get());
    auto fitted = telva_arrow::intake::fit_budget(budget, *left_input, *right_input);
    ASSERT_TRUE(fitted.ok()) << fitted.error().error.message();
    EXPECT_EQ(held(*left_input, left), c.left_held);
    EXPECT_EQ(held(*right_input, right), c.right_held);
    EXPECT_TRUE(c.limit < kRowsShare || budget.excess() == 0);
    expect_reads(*left_input, left);
    expect_reads(*right_input, right);
  }
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A budget with a meter charges held batches what the process's resident memory shows them to pin.
// Batches of 16 MiB arrive one by one, each resident before it is offered, each growing the
// memory by a multiple of its size; one that is not taken is let go again, and so are the rest.
// Readings come every other batch.
TEST(HeldBudget, MeteredBatchesAreChargedWhatTheyPin) {
  constexpr std::uint64_t kBatch = 16 * kMiB;
  constexpr std::uint64_t kBase = 300 * kMiB;
  constexpr std::uint64_t kLimit = 1024 * kMiB;
  struct Case {
    const char* name;
    // Resident bytes each batch adds, in quarters of its size.
    std::uint64_t quarters;
    // The machine's available memory from the fifth batch on, or 0 for no change.
    std::uint64_t available_later;
    // What the held batches may pin: the budget, or half of what is available beside what was
    // taken when the change is read (at the fifth batch).
    std::uint64_t room;
  };
  const std::vector<Case> cases = {
      {"as counted", 4, 0, kLimit},
      {"one and a half times", 6, 0, kLimit},
      {"twice", 8, 0, kLimit},
      // Pinning less than the sizes is still charged the sizes.
      {"less", 2, 0, kLimit},
      {"others took memory", 6, 400 * kMiB, 5 * 24 * kMiB + 200 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReading now{kBase, 4096 * kMiB};
    HeldBudget budget(kLimit, [&now] { return now; }, 2 * kBatch);
    const std::uint64_t pinned_each = kBatch * std::max<std::uint64_t>(c.quarters, 4) / 4;
    std::uint64_t held = 0;
    for (int i = 0; i < 100; ++i) {
      now.resident += kBatch * c.quarters / 4;
      if (i == 4 && c.available_later != 0) now.available = c.available_later;
      budget.count_batch(InputSide::kLeft, 0, kBatch);
      if (!budget.take(kBatch)) {
        now.resident -= kBatch * c.quarters / 4;
        break;
      }
      ++held;
    }
    // Within the room, and no more than two batches short of what fits.
    EXPECT_LE(held * pinned_each, c.room);
    EXPECT_GE(held + 2, c.room / pinned_each);
    EXPECT_EQ(budget.excess(), 0u);
  }
}

// Rows counted after the batches were held: the excess is what spooling must free, in the held
// batches' sizes, so that batches pinning twice their size give back half of it. While the inputs
// come, only a fresh reading calls for spooling, a sixteenth of the budget at least.
TEST(HeldBudget, MeteredExcessIsGivenBackInBatchSizes) {
  MemoryReading now{0, 4096 * kMiB};
  HeldBudget budget(1024 * kMiB, [&now] { return now; });
  now.resident = 800 * kMiB;
  budget.count_batch(InputSide::kLeft, 0, 400 * kMiB);
  ASSERT_TRUE(budget.take(400 * kMiB));
  EXPECT_EQ(budget.excess_read(), 0u);
  // 640 MiB of rows: 1,440 MiB against 1,024.
  budget.count_batch(InputSide::kRight, 20 * kMiB, 0);
  EXPECT_EQ(budget.excess_read(), 0u);
  budget.read_memory();
  EXPECT_EQ(budget.excess(), 208 * kMiB);
  EXPECT_EQ(budget.excess_read(), 208 * kMiB);
  EXPECT_EQ(budget.excess_read(), 0u);
  budget.give_back(208 * kMiB);
  EXPECT_EQ(budget.excess(), 0u);
  // The 192 MiB still held pin twice that; a small excess is rounded up to 64 MiB.
  now.resident = 384 * kMiB;
  budget.count_batch(InputSide::kRight, kMiB / 2, 0);
  budget.read_memory();
  EXPECT_EQ(budget.excess(), 8 * kMiB);
  EXPECT_EQ(budget.excess_read(), 64 * kMiB);
  // When the memory shows less pinned since, less must go.
  now.resident = 192 * kMiB;
  budget.read_memory();
  EXPECT_EQ(budget.excess(), 0u);
  // A budget without a meter never spools early.
  HeldBudget fixed(kMiB);
  fixed.count_batch(InputSide::kLeft, kMiB, 0);
  EXPECT_GT(fixed.excess(), 0u);
  EXPECT_EQ(fixed.excess_read(), 0u);
}

// A table handed over as zero-copy slices of 1,024 rows, each sharing the table's buffers: each is
// charged the rows it references, so that a budget with room for the table and its rows holds
// every slice, and the memory is read every so many bytes taken in, not at every slice.
TEST(HeldBudget, SlicesOfOneTableAreChargedTheirOwnRows) {
  constexpr int kSlices = 64;
  constexpr std::int64_t kSliceRows = 1024;
  const auto schema =
      arrow::schema({arrow::field("n", arrow::int64()), arrow::field("v", arrow::binary())});
  arrow::Int64Builder numbers;
  arrow::BinaryBuilder values;
  for (std::int64_t i = 0; i < kSlices * kSliceRows; ++i) {
    ASSERT_TRUE(numbers.Append(i).ok());
    ASSERT_TRUE(values.Append(std::string(64, static_cast<char>('a' + i % 26))).ok());
  }
  const auto table =
      arrow::RecordBatch::Make(schema, kSlices * kSliceRows, {*numbers.Finish(), *values.Finish()});
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  for (int i = 0; i < kSlices; ++i) slices.push_back(table->Slice(i * kSliceRows, kSliceRows));
  const auto bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*table));
  const std::uint64_t rows_share = kSlices * kSliceRows * HeldBudget::kLeftEngineBytesPerRow;

  // The table was in memory before the diff began: the readings show no growth.
  int readings = 0;
  auto meter = [&readings] {
    ++readings;
    return MemoryReading{kMiB, std::uint64_t{1} << 40};
  };
  HeldBudget budget(bytes + rows_share, meter, bytes / 4);
  const auto input = take_in(slices, budget);
  EXPECT_EQ(budget.excess(), 0u);
  // One at the start, one at the first slice, then one a quarter of the table.
  EXPECT_LE(readings, 6);
  expect_reads(*input, slices);
  EXPECT_EQ(input->take_last_held(bytes).slices.size(), static_cast<std::size_t>(kSlices));
}

// Batches of 1,024 rows of 1 KiB each: their bytes outweigh the rows' share 16 times.
std::vector<std::shared_ptr<arrow::RecordBatch>> wide_batches(int count) {
  const auto schema = arrow::schema({arrow::field("v", arrow::binary())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int b = 0; b < count; ++b) {
    arrow::BinaryBuilder builder;
    for (int i = 0; i < 1024; ++i) {
      EXPECT_TRUE(builder.Append(std::string(1024, static_cast<char>('a' + (b + i) % 26))).ok());
    }
    batches.push_back(arrow::RecordBatch::Make(schema, 1024, {*builder.Finish()}));
  }
  return batches;
}

// Whether the held batches are a first run of the input's.
bool held_first(const std::vector<bool>& flags) {
  return std::is_sorted(flags.begin(), flags.end(), std::greater<>());
}

// While the right input comes, its producer keeps as much memory again as each batch: the readings
// show it, and the left's last held batches are spooled then, before the right's intake ends,
// until what is left of them fits. Both inputs read back whole. With more than one thread those
// writes run beside the reading, one at a time, so that how many go depends on how fast each
// ends; what is held is still the first batches.
TEST(HeldBudget, MeteredGrowthSpoolsTheEarlierInputsBatchesAsTheLaterComes) {
  const auto left = wide_batches(4);
  const auto right = wide_batches(4);
  const auto bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*left[0]));
  for (const std::uint64_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    // The memory: the left's batches in memory, then two batches' worth for every right one.
    std::uint64_t left_arrived = 0;
    std::uint64_t right_arrived = 0;
    const SpooledInput* left_in = nullptr;
    auto meter = [&] {
      std::uint64_t left_bytes = left_arrived * bytes;
      if (left_in != nullptr) {
        const auto flags = held(*left_in, left);
        left_bytes =
            static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true)) * bytes;
      }
      return MemoryReading{left_bytes + 2 * bytes * right_arrived, std::uint64_t{1} << 40};
    };
    // Room for the four left batches and the rows of both, with a little to spare; read at every
    // batch.
    HeldBudget budget(21 * bytes / 4, meter, 1);
    auto left_intake = InputIntake::open(left[0]->schema(), threads, budget);
    ASSERT_TRUE(left_intake.ok());
    for (const auto& batch : left) {
      ++left_arrived;
      ASSERT_TRUE(left_intake->add(batch).ok());
    }
    ASSERT_TRUE(left_intake->end_of_batches().ok());
    auto left_input = std::move(*left_intake).finish();
    ASSERT_TRUE(left_input.ok());
    left_in = left_input->get();
    EXPECT_EQ(held(**left_input, left), std::vector<bool>(4, true));

    auto right_intake = InputIntake::open(right[0]->schema(), threads, budget, left_input->get());
    ASSERT_TRUE(right_intake.ok());
    for (const auto& batch : right) {
      ++right_arrived;
      ASSERT_TRUE(right_intake->add(batch).ok());
    }
    const auto left_held = held(**left_input, left);
    if (threads == 1) {
      EXPECT_EQ(left_held, std::vector<bool>({true, false, false, false}));
    } else {
      EXPECT_TRUE(held_first(left_held));
      EXPECT_FALSE(left_held.back());
    }
    ASSERT_TRUE(right_intake->end_of_batches().ok());
    auto right_input = std::move(*right_intake).finish();
    ASSERT_TRUE(right_input.ok());
    EXPECT_EQ(held(**right_input, right), std::vector<bool>(4, false));
    expect_reads(**left_input, left);
    expect_reads(**right_input, right);
  }
}

// One input whose producer keeps as much memory again as each batch until its stream ends: once
// the input spools, the readings show the memory still growing, and its own last held batch is
// spooled then, to a file read between the batch still held and the rest.
TEST(HeldBudget, MeteredGrowthSpoolsTheInputsOwnBatchesOnceItSpools) {
  const auto batches = wide_batches(5);
  const auto bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*batches[0]));
  for (const std::uint64_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::uint64_t arrived = 0;
    auto meter = [&] { return MemoryReading{2 * bytes * arrived, std::uint64_t{1} << 40}; };
    // Room for two batches pinning twice their size, and the rows.
    HeldBudget budget(11 * bytes / 2, meter, 1);
    auto intake = InputIntake::open(batches[0]->schema(), threads, budget);
    ASSERT_TRUE(intake.ok());
    for (const auto& batch : batches) {
      ++arrived;
      ASSERT_TRUE(intake->add(batch).ok());
    }
    ASSERT_TRUE(intake->end_of_batches().ok());
    auto input = std::move(*intake).finish();
    ASSERT_TRUE(input.ok());
    const auto flags = held(**input, batches);
    if (threads == 1) {
      EXPECT_EQ(flags, std::vector<bool>({true, false, false, false, false}));
    } else {
      EXPECT_TRUE(held_first(flags));
      EXPECT_FALSE(flags[1]);
    }
    expect_reads(**input, batches);
  }
}

// The left's six held batches, then a right intake whose first batch's reading shows ten batches'
// worth taken, so that every left batch must go.
struct EarlierHeld {
  std::vector<std::shared_ptr<arrow::RecordBatch>> left = wide_batches(6);
  std::vector<std::shared_ptr<arrow::RecordBatch>> right = wide_batches(2);
  std::uint64_t bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*left[0]));
  std::uint64_t right_arrived = 0;
  HeldBudget budget{7 * bytes,
                    [this] {
                      return MemoryReading{6 * bytes + 10 * bytes * right_arrived,
                                           std::uint64_t{1} << 40};
                    },
                    1};
  std::unique_ptr<SpooledInput> left_input;

  explicit EarlierHeld(std::uint64_t threads) {
    auto intake = InputIntake::open(left[0]->schema(), threads, budget);
    EXPECT_TRUE(intake.ok());
    for (const auto& batch : left) EXPECT_TRUE(intake->add(batch).ok());
    EXPECT_TRUE(intake->end_of_batches().ok());
    auto input = std::move(*intake).finish();
    EXPECT_TRUE(input.ok());
    left_input = std::move(*input);
    EXPECT_EQ(held(*left_input, left), std::vector<bool>(6, true));
  }
};

// An intake dropped while held batches of the earlier input are being written (its diff failed)
// joins the write before those batches are released, on the dropping thread.
TEST(HeldBudget, AnIntakeDroppedWhileHeldBatchesAreWrittenJoinsTheWrite) {
  EarlierHeld inputs(4);
  {
    auto right_intake =
        InputIntake::open(inputs.right[0]->schema(), 4, inputs.budget, inputs.left_input.get());
    ASSERT_TRUE(right_intake.ok());
    ++inputs.right_arrived;
    ASSERT_TRUE(right_intake->add(inputs.right[0]).ok());
  }
  EXPECT_FALSE(held(*inputs.left_input, inputs.left).back());
}

// A write of held batches that fails (here no spool file can be made) fails the intake that
// started it, at the latest when its batches end, as an engine error.
TEST(HeldBudget, AFailedWriteOfHeldBatchesFailsTheLaterIntake) {
  for (const std::uint64_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    EarlierHeld inputs(threads);
    auto right_intake = InputIntake::open(inputs.right[0]->schema(), threads, inputs.budget,
                                          inputs.left_input.get());
    ASSERT_TRUE(right_intake.ok());
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string previous = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", "/nonexistent/varnel-intake-test", 1);
    ++inputs.right_arrived;
    auto status = right_intake->add(inputs.right[0]);
    if (status.ok()) status = right_intake->end_of_batches();
    if (tmpdir != nullptr) {
      ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.error().invalid);
  }
}

// Buffers that record the thread that releases them, as a producer's release callback that needs
// what one thread holds (the binding's interpreter lock) would depend on it.
struct Releases {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::size_t made = 0;
};

class TrackedBuffer final : public arrow::Buffer {
 public:
  TrackedBuffer(std::shared_ptr<arrow::Buffer> owned, Releases& releases)
      : arrow::Buffer(owned->data(), owned->size()),
        owned_(std::move(owned)),
        releases_(releases) {}
  ~TrackedBuffer() override {
    const std::lock_guard lock(releases_.mutex);
    releases_.threads.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<arrow::Buffer> owned_;
  Releases& releases_;
};

std::shared_ptr<arrow::ArrayData> tracked(const arrow::ArrayData& data, Releases& releases) {
  auto out = std::make_shared<arrow::ArrayData>(data);
  for (auto& buffer : out->buffers) {
    if (buffer == nullptr) continue;
    buffer = std::make_shared<TrackedBuffer>(buffer, releases);
    const std::lock_guard lock(releases.mutex);
    ++releases.made;
  }
  for (auto& child : out->child_data) child = tracked(*child, releases);
  if (out->dictionary != nullptr) out->dictionary = tracked(*out->dictionary, releases);
  return out;
}

// A batch of 1,024 rows of 1 KiB each and a dictionary column whose dictionary is its own, so
// that each batch replaces the dictionary of the one before in a spool file; every buffer tracked.
std::shared_ptr<arrow::RecordBatch> tracked_batch(int number, Releases& releases) {
  const auto wide = wide_batches(1)[0];
  arrow::StringBuilder values;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(values.Append("b" + std::to_string(number) + "v" + std::to_string(i)).ok());
  arrow::Int32Builder indices;
  for (int i = 0; i < 1024; ++i) EXPECT_TRUE(indices.Append(i % 3).ok());
  const auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto codes = arrow::DictionaryArray::FromArrays(type, *indices.Finish(), *values.Finish());
  EXPECT_TRUE(codes.ok());
  const auto schema = arrow::schema({arrow::field("v", arrow::binary()), arrow::field("d", type)});
  return arrow::RecordBatch::Make(
      schema, 1024,
      {tracked(*wide->column_data(0), releases), tracked(*(*codes)->data(), releases)});
}

// Every buffer of an input is released on the thread that drives its intake and drops it, whichever
// way it goes: held, spooled by the background writer (whose file keeps the dictionary last written
// until the next replaces it), spooled after all by the held spooler's thread as the later input
// comes, or at the end.
TEST(InputIntake, EveryBufferIsReleasedOnTheDrivingThread) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool metered;
  };
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*wide_batches(1)[0])) + 4 * 1024;
  // Held, spooled whole, the first two left batches held then spooled after all at the end, and
  // a meter whose readings show the right's producer taking memory, so that the left's held
  // batches are written out on the held spooler's thread while the right comes.
  const std::vector<Case> cases = {{"held", std::uint64_t{1} << 40, false},
                                   {"spooled", 0, false},
                                   {"spooled after all", 2 * bytes + 4 * 1024 * 48, false},
                                   {"spooled while the right comes", 7 * bytes, true}};
  for (const Case& c : cases) {
    for (const std::uint64_t threads : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Releases releases;
      std::uint64_t right_arrived = 0;
      auto meter = [&] {
        return MemoryReading{6 * bytes + 10 * bytes * right_arrived, std::uint64_t{1} << 40};
      };
      HeldBudget budget = c.metered ? HeldBudget(c.limit, meter, 1) : HeldBudget(c.limit);
      std::unique_ptr<SpooledInput> inputs[2];
      for (int side = 0; side < 2; ++side) {
        auto intake = InputIntake::open(tracked_batch(0, releases)->schema(), threads, budget,
                                        side == 1 ? inputs[0].get() : nullptr);
        ASSERT_TRUE(intake.ok());
        for (int b = 0; b < 4; ++b) {
          if (side == 1) ++right_arrived;
          ASSERT_TRUE(intake->add(tracked_batch(b, releases)).ok());
        }
        ASSERT_TRUE(intake->end_of_batches().ok());
        auto input = std::move(*intake).finish();
        ASSERT_TRUE(input.ok());
        inputs[side] = std::move(*input);
      }
      ASSERT_TRUE(telva_arrow::intake::fit_budget(budget, *inputs[0], *inputs[1]).ok());
      inputs[1].reset();
      inputs[0].reset();
      const std::lock_guard lock(releases.mutex);
      EXPECT_EQ(releases.threads.size(), releases.made);
      EXPECT_EQ(
          std::count(releases.threads.begin(), releases.threads.end(), std::this_thread::get_id()),
          static_cast<std::ptrdiff_t>(releases.made));
    }
  }
}

}  // namespace
