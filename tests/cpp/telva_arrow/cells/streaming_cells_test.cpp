// The partitioned cell diff against the sequential one, and the column plans and compare workers
// it runs inside each partition.
#include "telva_arrow/cells/streaming_cells.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/cells/column_plans.hpp"
#include "telva_arrow/cells/column_plans_internal.hpp"
#include "telva_arrow/cells/sequential_cells.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/key_pass_internal.hpp"
#include "telva_arrow/key_pass/parallel_hashing.hpp"
#include "telva_arrow/members/left_reread.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_arrow/plan/plan_builder.hpp"
#include "telva_arrow/pool_test_support.hpp"
#include "telva_arrow/table_driver.hpp"

namespace telva_arrow::cells {
namespace {

using varnel_test::arr;
using varnel_test::MemoryTableInput;

// Plans, key hashes and compare workers must all share one hasher. The set of changed keys is
// built from its hashes, and a lookup with another hasher would find nothing.
const hashing::RowHasher kHasher{0x0f0e0d0c0b0a0908ULL, 0x0706050403020100ULL};

// --- Column plans and the compare worker ---

TEST(ColumnPlans, CompareModeFollowsTheTypes) {
  using arrow::TimeUnit;
  struct Case {
    std::shared_ptr<arrow::DataType> left, right;
    CompareMode mode;
  };
  // Identical types compare vectorised. Types that differ but still compare by value go by hash,
  // such as another width, unit, decimal scale or spelling of the zone. A timestamp with a zone
  // against one without is a type change, even in the same unit.
  const std::vector<Case> cases = {
      {arrow::int64(), arrow::int64(), CompareMode::Vectorised},
      {arrow::float16(), arrow::float16(), CompareMode::Vectorised},
      {arrow::decimal128(10, 2), arrow::decimal128(10, 2), CompareMode::Vectorised},
      {arrow::timestamp(TimeUnit::MILLI, "UTC"), arrow::timestamp(TimeUnit::MILLI, "UTC"),
       CompareMode::Vectorised},
      {arrow::int32(), arrow::int64(), CompareMode::ByHash},
      {arrow::utf8(), arrow::large_utf8(), CompareMode::ByHash},
      {arrow::float32(), arrow::float64(), CompareMode::ByHash},
      {arrow::timestamp(TimeUnit::MILLI, "UTC"), arrow::timestamp(TimeUnit::MILLI, "+00:00"),
       CompareMode::ByHash},
      {arrow::timestamp(TimeUnit::MILLI), arrow::timestamp(TimeUnit::MICRO), CompareMode::ByHash},
      {arrow::decimal128(10, 2), arrow::decimal128(10, 3), CompareMode::ByHash},
      {arrow::int64(), arrow::utf8(), CompareMode::TypeChanged},
      {arrow::timestamp(TimeUnit::MILLI, "UTC"), arrow::timestamp(TimeUnit::MILLI),
       CompareMode::TypeChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left->ToString() + " / " + c.right->ToString());
    // compare_mode is handed the verdict of column_rules, so this checks the two together, as a
    // pair of types passes through them.
    const bool type_changed = column_rules(*c.left, *c.right).type_changed;
    EXPECT_EQ(compare_mode(*c.left, *c.right, type_changed), c.mode);
  }
}

// Takes doubles as they are, so NaN bit patterns and the sign of zero can be chosen by the caller.
// An empty optional becomes a null.
std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& values) {
  arrow::DoubleBuilder builder;
  for (const auto& v : values) EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  return builder.Finish().ValueOrDie();
}

// "row|old|new|change" per record of left rows start..end compared against their partners, the
// left rows numbered 10, 11, ...
std::vector<std::string> compared(const std::shared_ptr<arrow::Array>& left,
                                  const std::shared_ptr<arrow::Array>& right,
                                  std::vector<std::uint32_t> partners, std::int64_t start = 0,
                                  std::int64_t end = -1) {
  const auto batch = [](const std::shared_ptr<arrow::Array>& a) {
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", a->type())}), a->length(),
                                    {a});
  };
  // Each side is a list holding a single batch with the one column "v". partners[i] is the right
  // row that left row i is compared with, or kNoPartner.
  auto plans = build_column_plans({batch(left)}, {batch(right)}, {"v"}, {0});
  EXPECT_TRUE(plans.ok());
  std::vector<std::uint32_t> numbers(partners.size());
  // Numbering from 10 keeps a row's reported number apart from its position, so a record that
  // carried the position would show 1 where 11 is expected.
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::uint32_t>(10 + i);
  const PartitionRows rows{*plans, partners, numbers, kHasher};
  // A negative end stands for the whole left column. Otherwise the range is half-open, with end
  // itself left out.
  auto records = compare_rows(rows, start, end < 0 ? left->length() : end);
  EXPECT_TRUE(records.ok()) << records.error().message();
  std::vector<std::string> lines;
  for (const CellRecord& r : records->records()) {
    // An absent text is written as "~", so that a null can't be mistaken for an empty string.
    lines.push_back(std::to_string(r.row) + "|" +
                    std::string(records->text(r.old_value).value_or("~")) + "|" +
                    std::string(records->text(r.new_value).value_or("~")) + "|" +
                    std::string(change_kind_text(r.change)));
  }
  return lines;
}

TEST(ColumnPlans, EveryModeSelectsTheChangedCells) {
  using Lines = std::vector<std::string>;
  // Row 1 goes from 5 to 7 and row 2 from null to 7. Row 3 is null on both sides, which is no
  // change, and rows 0 and 4 are equal.
  EXPECT_EQ(compared(arr(arrow::int64(), "[5, 5, null, null, 1]"),
                     arr(arrow::int64(), "[5, 7, 7, null, 1]"), {0, 1, 2, 3, 4}),
            (Lines{"11|5|7|value_changed", "12|~|7|became_non_null"}));
  // NaNs of different payloads and -0.0 against 0.0 are the same value.
  const double nan_a = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});
  const double nan_b = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
  EXPECT_EQ(compared(doubles({nan_a, -0.0, 1.5, 2.0}), doubles({nan_b, 0.0, 2.5, std::nullopt}),
                     {0, 1, 2, 3}),
            (Lines{"12|1.5|2.5|value_changed", "13|2|~|became_null"}));
  // 1.5 is exact in both widths, so row 0 counts as equal across the types and only 1.5 against
  // 2.5 is reported.
  EXPECT_EQ(
      compared(arr(arrow::float32(), "[1.5, 1.5]"), arr(arrow::float64(), "[1.5, 2.5]"), {0, 1}),
      (Lines{"11|1.5|2.5|value_changed"}));
  // With a type change, equal texts are still a record, as 5 against "5" shows. A null on one side
  // is reported as a null change instead, and two nulls give no record.
  EXPECT_EQ(compared(arr(arrow::int64(), "[5, null, null]"),
                     arr(arrow::utf8(), R"(["5", "5", null])"), {0, 1, 2}),
            (Lines{"10|5|5|type_changed", "11|~|5|became_non_null"}));
  // Both zones name the same instant, and the comparison by hash sees no difference although the
  // types are not identical.
  EXPECT_EQ(compared(arr(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "[1000]"),
                     arr(arrow::timestamp(arrow::TimeUnit::MILLI, "+00:00"), "[1000]"), {0}),
            Lines{});
  // Rows without a partner produce nothing, whatever the mode; partners may be in any order.
  for (const auto& right : {arr(arrow::int64(), "[9, 8]"), arr(arrow::utf8(), R"(["9", "8"])"),
                            arr(arrow::int32(), "[9, 8]")}) {
    SCOPED_TRACE(right->type()->ToString());
    // Left row 1, holding 2, is paired with right row 0, holding 9, so using the left position on
    // the right side would wrongly report 8.
    EXPECT_EQ(compared(arr(arrow::int64(), "[1, 2, 3]"), right, {kNoPartner, 0, kNoPartner}),
              (Lines{right->type_id() == arrow::Type::STRING ? "11|2|9|type_changed"
                                                             : "11|2|9|value_changed"}));
  }
  // A range inside the partition reports the row numbers of its own rows.
  EXPECT_EQ(compared(arr(arrow::utf8(), R"(["a", "b", "c", "d", "e"])"),
                     arr(arrow::utf8(), R"(["a", "x", "c", "y", "z"])"), {0, 1, 2, 3, 4}, 2, 4),
            (Lines{"13|d|y|value_changed"}));
}

// --- The partitioned cell diff against the sequential one ---

struct Tables {
  std::shared_ptr<MemoryTableInput> left;
  std::shared_ptr<MemoryTableInput> right;
};

// Keys 0..rows-1 on the left in shuffled batches; on the right a third of them changed in random
// cells (nulls included), some removed, some added. Columns of every compare mode: a int32, f
// float64, s utf8, t zoned timestamp, d dictionary, h float32 (vectorised), w int32 -> int64 (by
// hash), x int64 -> utf8 (type changed); k2 a second, dictionary-encoded key column.
Tables mixed_tables(std::uint32_t seed, std::int64_t rows) {
  std::mt19937 rng(seed);
  const auto ts = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  const auto dict = arrow::dictionary(arrow::int32(), arrow::utf8());
  // Field order here must match the order in which build pushes its columns. The keys id and k2
  // sit at positions 1 and 3, so code that took the keys to be the leading columns would fail.
  const auto make_schema = [&](bool left) {
    return arrow::schema({arrow::field("x", left ? arrow::int64() : arrow::utf8()),
                          arrow::field("id", arrow::int64()), arrow::field("a", arrow::int32()),
                          arrow::field("k2", dict), arrow::field("f", arrow::float64()),
                          arrow::field("s", arrow::utf8()), arrow::field("t", ts),
                          arrow::field("d", dict), arrow::field("h", arrow::float32()),
                          arrow::field("w", left ? arrow::int32() : arrow::int64())});
  };
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
  std::iota(ids.begin(), ids.end(), 0);
  // Left and right are shuffled separately, so rows can be paired only by key, never by position.
  std::shuffle(ids.begin(), ids.end(), rng);
  const auto build = [&](bool left, const std::vector<std::int64_t>& keys) {
    arrow::Int64Builder x, id;
    arrow::StringBuilder xs, s;
    arrow::Int32Builder a, w32;
    arrow::Int64Builder w64;
    // This builder fixes the index type to int32, as the schema's dictionary type requires.
    arrow::StringDictionary32Builder k2, d;
    arrow::DoubleBuilder f;
    arrow::TimestampBuilder t(ts, arrow::default_memory_pool());
    arrow::FloatBuilder h;
    for (const std::int64_t key : keys) {
      // The right side changes some cells of about a third of the rows, by key.
      const bool change = !left && key % 3 == 0;
      // Each call on a changing row draws a new random number, so two calls for the same column
      // may disagree. On the left, and for keys not divisible by 3, it returns false without
      // drawing. A picked cell comes up about one time in four.
      const auto pick = [&](int column) { return change && ((key >> column) + rng()) % 4 == 0; };
      const std::int64_t v = key * 7 + (pick(0) ? 1 : 0);
      if (left) {
        // The nulls of x follow the key, not pick: every 17th key on the left and every 19th on
        // the right. Key 17 thus goes from null to a value, key 19 from a value to null, and key 0
        // is null on both sides.
        EXPECT_TRUE((key % 17 == 0 ? x.AppendNull() : x.Append(v % 100)).ok());
      } else {
        EXPECT_TRUE((key % 19 == 0 ? xs.AppendNull() : xs.Append(std::to_string(v % 100))).ok());
      }
      EXPECT_TRUE(id.Append(key).ok());
      // The two pick calls are separate draws: the first can make an odd key's cell null, and the
      // second can add 1 to a cell that stays.
      EXPECT_TRUE((pick(1) && key % 2
                       ? a.AppendNull()
                       : a.Append(static_cast<std::int32_t>(key + (pick(1) ? 1 : 0))))
                      .ok());
      // k2 depends on the key alone and is the same on both sides, so the pair of k2 and id
      // matches the same rows as id by itself.
      EXPECT_TRUE(k2.Append("g" + std::to_string(key % 3)).ok());
      // NaN takes precedence over -0.0, so key 143, divisible by both 11 and 13, is NaN on the
      // left.
      const double fv = key % 11 == 0 ? std::nan("") : (key % 13 == 0 ? -0.0 : key / 4.0);
      // Where the left has -0.0 the right has 0.0, which must not count as a change. Key 143 is a
      // real one, from NaN to 0.0, while adding 1 to a NaN leaves it NaN.
      EXPECT_TRUE(f.Append(pick(2) ? fv + 1 : (key % 13 == 0 && !left ? 0.0 : fv)).ok());
      EXPECT_TRUE((pick(3) ? s.AppendNull() : s.Append("s" + std::to_string(key % 50))).ok());
      EXPECT_TRUE(t.Append(key * 1000 + (pick(4) ? 1 : 0)).ok());
      EXPECT_TRUE(d.Append(pick(5) ? "changed" : "d" + std::to_string(key % 5)).ok());
      EXPECT_TRUE(h.Append(static_cast<float>(key % 9) + (pick(6) ? 0.5f : 0.0f)).ok());
      if (left) {
        EXPECT_TRUE(w32.Append(static_cast<std::int32_t>(key % 20)).ok());
      } else {
        EXPECT_TRUE(w64.Append(key % 20 + (pick(7) ? 1 : 0)).ok());
      }
    }
    arrow::ArrayVector columns;
    columns.push_back(left ? x.Finish().ValueOrDie() : xs.Finish().ValueOrDie());
    // The shared columns are finished in schema order, between x at the front and w at the end,
    // whose builders differ by side.
    for (arrow::ArrayBuilder* b :
         std::vector<arrow::ArrayBuilder*>{&id, &a, &k2, &f, &s, &t, &d, &h}) {
      columns.push_back(b->Finish().ValueOrDie());
    }
    columns.push_back(left ? w32.Finish().ValueOrDie() : w64.Finish().ValueOrDie());
    const auto schema = make_schema(left);
    return arrow::Table::Make(schema, columns, static_cast<std::int64_t>(keys.size()));
  };
  std::vector<std::int64_t> right_ids;
  for (const std::int64_t key : ids) {
    if (key % 10 != 7) right_ids.push_back(key);         // removed
    // Added keys lie beyond the left range, so they can't meet a left key: with 6000 rows, key 8
    // brings in 6008.
    if (key % 10 == 8) right_ids.push_back(key + rows);  // added
  }
  std::shuffle(right_ids.begin(), right_ids.end(), rng);
  return Tables{MemoryTableInput::from_table(*build(true, ids), 997),
                MemoryTableInput::from_table(*build(false, right_ids), 1234)};
}

struct DiffSetup {
  plan::DiffPlan plan;
  key_pass::Classified classified;
  // The same keys as classified.changed, held as a set for lookups by hash. The two must be kept
  // in step, because the left reread is given both.
  key_pass::KeySet changed;
};

DiffSetup setup(const Tables& tables, const std::vector<std::string>& key) {
  DiffSetup s{
      plan::resolve_plan(tables.left->schema(), tables.right->schema(), key, kHasher, 1), {}, {}};
  auto left_pass = key_pass::hash_reader_and_prefix({}, *tables.left->open(), Side::Left, s.plan);
  auto right_pass =
      key_pass::hash_reader_and_prefix({}, *tables.right->open(), Side::Right, s.plan);
  EXPECT_TRUE(left_pass.ok() && right_pass.ok());
  key_pass::ClassifiedKeys pass =
      key_pass::sequential_result(std::move(*left_pass), std::move(*right_pass));
  // The set is filled before the next line moves classified away, as its changed keys could not be
  // read from pass afterwards.
  s.changed.insert(pass.classified.changed.begin(), pass.classified.changed.end());
  s.classified = std::move(pass.classified);
  return s;
}

// The setup's plan at another thread count.
plan::DiffPlan plan_at(const DiffSetup& s, std::uint64_t threads) {
  // The thread count is fixed when a plan is resolved, so another count needs a new plan. Schemas,
  // key names and hasher stay the same, which keeps the changed keys found by setup valid for it.
  return plan::resolve_plan(s.plan.left_schema(), s.plan.right_schema(), s.plan.key_names(),
                            kHasher, threads);
}

// The right spill the partitioned key pass writes: the value columns of the right rows of
// changed keys, routed by key hash.
spool::SideSpill right_spill(const TableInput& input, const DiffSetup& s,
                             std::uint32_t partitions) {
  const auto schema = spool::spill_schema(s.plan.right_schema()->fields(),
                                          s.plan.columns(Side::Right).value_positions);
  auto sink = spool::SpillSink::open(partitions, schema);
  EXPECT_TRUE(sink.ok());
  auto reader = *input.open();
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE(reader->ReadNext(&batch).ok());
    // A null batch marks the end of the stream.
    if (batch == nullptr) break;
    const auto keys = *hash_batch_keys(*batch, s.plan.columns(Side::Right).key_positions,
                                       s.plan.key_names(), kHasher);
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // These are row positions within the current batch, so they must be used up before the next
      // batch is read.
      if (s.changed.contains(keys[i])) rows.push_back(static_cast<std::uint32_t>(i));
    }
    spool::Routed routed = spool::Routed::route(keys, rows, partitions);
    EXPECT_TRUE(
        routed.take_values(*batch, s.plan.columns(Side::Right).value_positions, schema).ok());
    EXPECT_TRUE(sink->write(routed).ok());
  }
  // Finishing consumes the sink, hence the move; nothing may be written to it afterwards.
  auto finished = std::move(*sink).finish();
  EXPECT_TRUE(finished.ok());
  return std::move(*finished);
}

spool::LeftSpill left_spill(const TableInput& input, const DiffSetup& s, std::uint64_t threads,
                            std::uint32_t partitions) {
  const auto& schema = s.plan.left_schema();
  const auto dup = plan::dup_key_schema(*schema, s.plan.key_names());
  const auto key_only = members::key_only_schema(dup.schema->fields());
  const auto spill =
      spool::spill_schema(schema->fields(), s.plan.columns(Side::Left).value_positions);
  arrow::FieldVector key_fields;
  for (const std::size_t p : s.plan.columns(Side::Left).key_positions) {
    // The key fields are taken in the order of the key positions, not in the order they have in
    // the table.
    key_fields.push_back(schema->field(static_cast<int>(p)));
  }
  const auto key_schema = arrow::schema(key_fields);
  const plan::DiffPlan plan = plan_at(s, threads);
  const members::LeftRereadInputs in{input,     plan,     partitions, s.classified,
                                     s.changed, key_only, spill,      key_schema};
  key_pass::KeySet pending;
  auto sink = spool::SpillSink::open(partitions, spill);
  EXPECT_TRUE(sink.ok());
  members::LeftRereadOutputs out;
  // The outputs point at the locals pending and sink, so both must stay alive until reread_left
  // returns. row_indices needs its slot for each partition before the call.
  out.pending = &pending;
  out.sink = &*sink;
  out.row_indices.resize(partitions);
  const auto status = members::reread_left(in, out);
  EXPECT_TRUE(status.ok()) << status.error().message();
  auto finished = std::move(*sink).finish();
  EXPECT_TRUE(finished.ok());
  // The schema is passed along so that a valid empty batch can result when the reread produced no
  // key batch at all.
  auto key_batch = common::concat_or_empty(key_schema, out.key_batches);
  EXPECT_TRUE(key_batch.ok());
  return spool::LeftSpill{std::move(*finished), std::move(out.row_indices), std::move(*key_batch)};
}

TableResult<std::shared_ptr<arrow::RecordBatch>> partitioned(const Tables& tables,
                                                             const DiffSetup& s,
                                                             std::uint64_t threads) {
  // Both spills must use the same number of partitions: rows are routed by key hash, and a pair
  // can meet only if its two rows land in the same partition.
  const std::uint32_t partitions = key_pass::partition_count(threads);
  return diff_cells_streaming(plan_at(s, threads), left_spill(*tables.left, s, threads, partitions),
                              right_spill(*tables.right, s, partitions));
}

TEST(PartitionedCells, EqualTheSequentialCellDiffAtEveryThreadCount) {
  for (const auto& key : {std::vector<std::string>{"id"}, std::vector<std::string>{"k2", "id"}}) {
    SCOPED_TRACE(key.size());
    const Tables tables = mixed_tables(42, 6000);
    const DiffSetup s = setup(tables, key);
    // Guards against an empty success: without enough changed keys, and enough records below, the
    // comparison would pass while proving little.
    ASSERT_GT(s.changed.size(), 500u);
    auto expected = diff_cells(*tables.left, *tables.right, s.plan, s.changed);
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_GT((*expected)->num_rows(), 1000);
    for (const std::uint64_t threads : {2, 3, 8, 64}) {
      SCOPED_TRACE(threads);
      auto got = partitioned(tables, s, threads);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE((*got)->schema()->Equals(*(*expected)->schema(), true));
      // Equality includes the order of the rows, so the records of the partitions must come
      // together in exactly the order the sequential diff gives, at each thread count.
      EXPECT_TRUE((*got)->Equals(**expected));
    }
  }
}

TEST(PartitionedCells, NoChangedRowGivesTheEmptyBatch) {
  const Tables tables = mixed_tables(5, 50);
  DiffSetup s = setup(tables, {"id"});
  // Both copies of the changed keys are cleared: the right spill selects by the set, while the
  // left reread gets the set and the classified result.
  s.changed.clear();
  s.classified.changed.clear();
  auto got = partitioned(tables, s, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->num_rows(), 0);
  // Even without records the result must carry the full output schema, so that callers can treat
  // it like any other.
  EXPECT_TRUE(
      (*got)->schema()->Equals(*cells_changed_schema(s.plan.left_schema()->fields(), {"id"})));
}

// A compare worker that fails or throws: the first failure in start order, every thread joined,
// every spill file closed.
TEST(PartitionedCells, CompareWorkerFailuresEndTheDiffCleanly) {
  const Tables tables = mixed_tables(9, 3000);
  const DiffSetup s = setup(tables, {"id"});
  // Descriptors and threads are counted after setup, so what the tables and the first pass hold is
  // part of the baseline and only what the failed diff leaves behind shows.
  const std::size_t descriptors = varnel_test::open_fd_count();
  const std::size_t threads_before = varnel_test::thread_count();
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    internal::fail_compare_at_row_for_test(17, throws);
    auto got = partitioned(tables, s, 8);
    // Disarmed before the ASSERT, which would leave the function on failure and let the injected
    // error reach later tests.
    internal::fail_compare_at_row_for_test(-1);
    ASSERT_FALSE(got.ok());
    // A thrown exception must come back as a worker_panic with its message, while a returned
    // failure keeps its own kind, read.
    EXPECT_EQ(got.error(), throws ? TableDiffError::worker_panic("injected compare exception")
                                  : TableDiffError::read("injected compare failure"));
    EXPECT_EQ(varnel_test::open_fd_count(), descriptors);
    EXPECT_LE(varnel_test::settled_thread_count(threads_before), threads_before);
  }
}

}  // namespace
}  // namespace telva_arrow::cells
