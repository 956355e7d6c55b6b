// The parallel hashing pass against the per-batch hashing it distributes.
#include "telva_arrow/key_pass/parallel_hashing.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "telva_arrow/plan/plan_builder.hpp"
#include "telva_arrow/pool_test_support.hpp"
#include "telva_arrow/spool/routed.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace {

using hashing::hash_batch_row_pairs;
using hashing::RowHasher;
using hashing::RowTriple;
using hashing::SideColumns;

const RowHasher kHasher{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Columns k (int64 key with nulls and repeats), v (utf8), d (dictionary of utf8), w (utf8 view).
std::shared_ptr<arrow::Schema> test_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8()),
                        arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8())),
                        arrow::field("w", arrow::utf8_view())});
}

// Keys below 5000 repeat across batches, and about one in eleven is null. The view strings have up
// to 19 characters, on both sides of the 12 bytes that Arrow stores inside the view itself.
std::shared_ptr<arrow::RecordBatch> random_batch(std::mt19937& rng, std::int64_t rows) {
  arrow::Int64Builder keys;
  arrow::StringBuilder values;
  // Each batch builds its own dictionary, numbered by first appearance, so the same text can have
  // different codes in two batches. Hashes must therefore depend on the text and not on the code.
  arrow::StringDictionaryBuilder dict;
  arrow::StringViewBuilder views;
  for (std::int64_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(
        (rng() % 11 == 0 ? keys.AppendNull() : keys.Append(static_cast<std::int64_t>(rng() % 5000)))
            .ok());
    EXPECT_TRUE(values.Append(std::string(rng() % 5, 'a')).ok());
    EXPECT_TRUE((rng() % 7 == 0 ? dict.AppendNull() : dict.Append(std::to_string(rng() % 3))).ok());
    EXPECT_TRUE(views.Append(std::string(rng() % 20, 'z')).ok());
  }
  std::shared_ptr<arrow::Array> k, v, d, w;
  EXPECT_TRUE(keys.Finish(&k).ok());
  EXPECT_TRUE(values.Finish(&v).ok());
  EXPECT_TRUE(dict.Finish(&d).ok());
  EXPECT_TRUE(views.Finish(&w).ok());
  return arrow::RecordBatch::Make(test_schema(), rows, {k, v, d, w});
}

std::vector<std::shared_ptr<arrow::RecordBatch>> random_batches(std::uint32_t seed,
                                                                std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t sizes[] = {0, 1, 2, 17, 100, 1000, 3000};
    batches.push_back(random_batch(rng, sizes[rng() % 7]));
  }
  return batches;
}

// Compares "d", "v", "w" (by name) at positions 2, 1, 3: kColumns.
plan::DiffPlan plan(std::uint64_t threads) {
  return plan::resolve_plan(test_schema(), test_schema(), {"k"}, kHasher, threads);
}

const SideColumns kColumns{{0}, {2, 1, 3}};

TableStatus no_visit(std::uint64_t, const std::shared_ptr<arrow::RecordBatch>&,
                     std::span<const RowTriple>) {
  return {};
}

// Orders by key hash, then by row hash. Pairs reach the buckets in an order that depends on thread
// timing; after sorting by both fields only identical pairs tie, so equal multisets compare equal.
bool by_pair(const KeyRowHash& a, const KeyRowHash& b) {
  return a.key_hash != b.key_hash ? a.key_hash < b.key_hash : a.row_hash < b.row_hash;
}

TEST(ParallelHashing, MatchesBatchHashingAtEveryThreadCount) {
  const auto batches = random_batches(1, 40);
  std::vector<KeyRowHash> expected;
  std::unordered_set<u128, U128Hash> expected_nulls;
  std::map<std::uint64_t, std::int64_t> expected_firsts;  // first row -> rows, non-empty batches
  std::uint64_t first_row = 0;
  for (const auto& batch : batches) {
    // The names must be in the order of the positions in kColumns: 2, 1, 3 stand for d, v and w.
    auto triples = hash_batch_row_pairs(*batch, kColumns, {"k"}, {"d", "v", "w"}, kHasher);
    ASSERT_TRUE(triples.ok());
    for (const RowTriple& t : *triples) {
      expected.push_back({t.key_hash, t.row_hash});
      if (t.key_has_null) expected_nulls.insert(t.key_hash);
    }
    // Empty batches stay out because they share their first row with the next batch: sizes 17, 0,
    // 100 start at rows 0, 17 and 17, and a map keyed by first row can hold only one of the last
    // two.
    if (batch->num_rows() > 0) expected_firsts[first_row] = batch->num_rows();
    first_row += static_cast<std::uint64_t>(batch->num_rows());
  }
  std::sort(expected.begin(), expected.end(), by_pair);
  // Makes sure the random data holds null keys; without any, comparing the null-key sets below
  // would prove nothing.
  ASSERT_FALSE(expected_nulls.empty());

  for (const std::uint64_t threads : {1, 2, 3, 8}) {
    // The three lengths supply all batches through the reader, split them between prefix and
    // reader, and supply all through the prefix with an empty reader. Row numbers must run on
    // across the boundary in each case.
    for (const std::size_t prefix_len : {std::size_t{0}, std::size_t{5}, batches.size()}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " prefix " << prefix_len);
      const std::uint32_t partitions = partition_count(threads);
      const spool::KeyPartition partition_of(partitions);
      std::vector<std::shared_ptr<arrow::RecordBatch>> prefix(batches.begin(),
                                                              batches.begin() + prefix_len);
      auto rest = std::make_unique<varnel_test::ScriptedReader>(
          test_schema(), std::vector(batches.begin() + prefix_len, batches.end()));
      std::mutex mutex;
      std::map<std::uint64_t, std::int64_t> firsts;
      std::size_t visits = 0;
      const BatchVisitor visit = [&](std::uint64_t first,
                                     const std::shared_ptr<arrow::RecordBatch>& batch,
                                     std::span<const RowTriple> triples) -> TableStatus {
        EXPECT_EQ(triples.size(), static_cast<std::size_t>(batch->num_rows()));
        // Visits may come from several workers at once, so the map and the counter are changed
        // under a lock.
        std::lock_guard lock(mutex);
        ++visits;
        if (batch->num_rows() > 0) firsts[first] = batch->num_rows();
        return {};
      };
      auto hashed = hash_side_parallel(std::move(prefix), std::move(rest), Side::Left,
                                       plan(threads), partitions, visit, true);
      ASSERT_TRUE(hashed.ok()) << hashed.error().message();
      EXPECT_EQ(visits, batches.size());  // zero-row batches are visited too
      EXPECT_EQ(firsts, expected_firsts);
      ASSERT_EQ(hashed->buckets.size(), partitions);
      std::vector<KeyRowHash> all;
      for (std::uint32_t p = 0; p < partitions; ++p) {
        for (const KeyRowHash& pair : hashed->buckets[p]) {
          // A pair in the wrong bucket would go unnoticed in the merged comparison below, so its
          // partition is checked while the bucket is still known.
          EXPECT_EQ(partition_of(pair.key_hash), p);
          all.push_back(pair);
        }
      }
      std::sort(all.begin(), all.end(), by_pair);
      EXPECT_EQ(all, expected);
      EXPECT_EQ(hashed->null_keys, expected_nulls);
    }
  }
}

TEST(ParallelHashing, WithoutCollectingOnlyTheNullKeysAreKept) {
  const auto batches = random_batches(2, 12);
  // All batches come from the prefix and there is no reader at all. With collecting switched off
  // the three buckets still exist but stay empty, while the null keys are gathered as before.
  auto hashed = hash_side_parallel(batches, nullptr, Side::Left, plan(3), 3, no_visit, false);
  ASSERT_TRUE(hashed.ok());
  ASSERT_EQ(hashed->buckets.size(), 3u);
  for (const auto& bucket : hashed->buckets) EXPECT_TRUE(bucket.empty());
  EXPECT_FALSE(hashed->null_keys.empty());

  auto empty = hash_side_parallel(
      {},
      std::make_unique<varnel_test::ScriptedReader>(
          test_schema(), std::vector<std::shared_ptr<arrow::RecordBatch>>{}),
      Side::Left, plan(2), 2,
      [](std::uint64_t, const std::shared_ptr<arrow::RecordBatch>&,
         std::span<const RowTriple>) -> TableStatus {
        ADD_FAILURE() << "an empty side visits nothing";
        return {};
      },
      true);
  ASSERT_TRUE(empty.ok());
  // An empty side still yields one bucket per partition, so a caller can index the result by
  // partition without a special case.
  EXPECT_EQ(empty->buckets, std::vector<std::vector<KeyRowHash>>(2));
  EXPECT_TRUE(empty->null_keys.empty());
}

// How a pass fails: a reader error midway, workers that fail or throw, and their precedence. Every
// thread is joined when the pass returns.
TEST(ParallelHashing, FailuresAndTheirPrecedence) {
  const auto batches = random_batches(3, 30);
  enum class Worker { Fine, FailsAt10, ThrowsAt10 };
  struct Case {
    const char* name;
    // No value means that the reader runs to its end without failing.
    std::optional<std::size_t> read_fails_at;
    Worker worker;
    TableDiffError expected;
  };
  const TableDiffError read_error = TableDiffError::read("IOError: scripted read failure");
  // In the combined cases the worker fails at batch 10 and the reader is set to fail at 20. The
  // worker's error or exception has to win, whichever of the two is noticed first.
  const Case cases[] = {
      {"reader error", 20, Worker::Fine, read_error},
      {"worker error", std::nullopt, Worker::FailsAt10, TableDiffError::read("visitor refused")},
      {"worker error beats reader error", 20, Worker::FailsAt10,
       TableDiffError::read("visitor refused")},
      {"worker throws", std::nullopt, Worker::ThrowsAt10,
       TableDiffError::worker_panic("visitor threw")},
      {"panic beats reader error", 20, Worker::ThrowsAt10,
       TableDiffError::worker_panic("visitor threw")},
  };
  // The global first row of batch 10.
  std::uint64_t tenth = 0;
  // Adds up the rows of batches 0 to 9, which is the row number the visitor receives for batch 10.
  for (std::size_t i = 0; i < 10; ++i) tenth += static_cast<std::uint64_t>(batches[i]->num_rows());
  const std::size_t threads_before = varnel_test::thread_count();
  for (const Case& c : cases) {
    for (const std::uint64_t threads : {2, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      std::atomic<std::size_t> visited_before_failure{0};
      const BatchVisitor visit = [&](std::uint64_t first,
                                     const std::shared_ptr<arrow::RecordBatch>& batch,
                                     std::span<const RowTriple>) -> TableStatus {
        // Batches before the tenth start below this row, except for empty ones directly ahead of
        // it, which start on it. The second condition counts those as well.
        if (first < tenth || (first == tenth && batch->num_rows() == 0)) {
          visited_before_failure.fetch_add(1);
        }
        // Several batches may start at this row if some are empty, but only one of them has rows,
        // so the failure is triggered once.
        if (first == tenth && batch->num_rows() > 0) {
          if (c.worker == Worker::FailsAt10) {
            return telva_base::fail(TableDiffError::read("visitor refused"));
          }
          if (c.worker == Worker::ThrowsAt10) throw std::runtime_error("visitor threw");
        }
        return {};
      };
      auto hashed = hash_side_parallel(
          {},
          std::make_unique<varnel_test::ScriptedReader>(test_schema(), batches, c.read_fails_at),
          Side::Left, plan(threads), partition_count(threads), visit, true);
      ASSERT_FALSE(hashed.ok());
      EXPECT_EQ(hashed.error(), c.expected) << hashed.error().message();
      // Compared after each run, so a thread left behind is tied to the case and thread count that
      // caused it.
      EXPECT_EQ(varnel_test::settled_thread_count(threads_before), threads_before);
      if (c.worker == Worker::Fine) {
        // Every batch sent before the reader failed was still hashed and visited.
        EXPECT_GE(visited_before_failure.load(), 10u);
      }
    }
  }
}

TEST(ParallelHashing, ReadingStopsOnceEveryWorkerHasFailed) {
  // A long input whose every batch fails its worker: each worker stops on its first batch, and
  // the reader is abandoned far before its end.
  std::mt19937 rng(4);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int i = 0; i < 2000; ++i) batches.push_back(random_batch(rng, 3));
  auto reader = std::make_unique<varnel_test::ScriptedReader>(test_schema(), batches);
  // Wraps another reader and counts each call before passing it on, the final one included. It
  // owns the inner reader but only points at the counter, which has to outlive the pass.
  struct CountingReader : arrow::RecordBatchReader {
    std::unique_ptr<arrow::RecordBatchReader> inner;
    std::atomic<std::size_t>* reads;
    std::shared_ptr<arrow::Schema> schema() const override { return inner->schema(); }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
      reads->fetch_add(1);
      return inner->ReadNext(batch);
    }
  };
  std::atomic<std::size_t> reads{0};
  auto counting = std::make_unique<CountingReader>();
  counting->inner = std::move(reader);
  counting->reads = &reads;
  auto hashed = hash_side_parallel(
      {}, std::move(counting), Side::Left, plan(4), 4,
      [](std::uint64_t, const std::shared_ptr<arrow::RecordBatch>&, std::span<const RowTriple>)
          -> TableStatus { return telva_base::fail(TableDiffError::read("no")); },
      true);
  ASSERT_FALSE(hashed.ok());
  EXPECT_EQ(hashed.error(), TableDiffError::read("no"));
  // Far below the 2000 batches available, yet with room for those read ahead before all four
  // workers have stopped.
  EXPECT_LT(reads.load(), 100u);
}

TEST(ParallelHashing, PartitionCount) {
  // The count follows the thread count between a floor of 1 and a ceiling of 64: 0 gives 1, and
  // 1024 gives 64.
  EXPECT_EQ(partition_count(0), 1u);
  EXPECT_EQ(partition_count(1), 1u);
  EXPECT_EQ(partition_count(2), 2u);
  EXPECT_EQ(partition_count(64), 64u);
  EXPECT_EQ(partition_count(1024), 64u);
}

}  // namespace
}  // namespace telva_arrow::key_pass
