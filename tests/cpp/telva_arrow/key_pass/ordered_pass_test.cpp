// The ordered parallel pass and the left re-read on it: input order kept at every thread count,
// and every failure reported as the pass's precedence rules say, with every thread joined.
#include "telva_arrow/key_pass/ordered_pass.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "telva_arrow/cells/streaming_cells.hpp"
#include "telva_arrow/key_pass/parallel_hashing.hpp"
#include "telva_arrow/members/left_reread.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_arrow/plan/plan_builder.hpp"
#include "telva_arrow/pool_test_support.hpp"

namespace telva_arrow::key_pass {
namespace {

using varnel_test::MemoryTableInput;

// The expected hashes and the pass under test share this hasher; with another one on either side
// the comparisons of key hashes would fail.
const hashing::RowHasher kHasher{0x1111222233334444ULL, 0x5555666677778888ULL};
const std::vector<std::size_t> kKeyPositions{0};
const std::vector<std::string> kKeyNames{"k"};

std::shared_ptr<arrow::Schema> kv_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8())});
}

// A batch of keys `first`, `first + 1`, ... with values "v<key>".
std::shared_ptr<arrow::RecordBatch> kv_batch(std::int64_t first, std::int64_t rows) {
  arrow::Int64Builder keys;
  arrow::StringBuilder values;
  for (std::int64_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(keys.Append(first + i).ok());
    EXPECT_TRUE(values.Append("v" + std::to_string(first + i)).ok());
  }
  return arrow::RecordBatch::Make(kv_schema(), rows,
                                  {keys.Finish().ValueOrDie(), values.Finish().ValueOrDie()});
}

// Keys run on from batch to batch, so each occurs once and a batch's first key identifies it. A
// zero-row batch does not advance the run: sizes 3, 0, 50 start at keys 0, 3 and 3.
std::vector<std::shared_ptr<arrow::RecordBatch>> varied_batches(std::uint32_t seed,
                                                                std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t sizes[] = {0, 1, 3, 50, 400};
    const std::int64_t rows = sizes[rng() % 5];
    batches.push_back(kv_batch(next, rows));
    next += rows;
  }
  return batches;
}

// What one run of the pass delivered to `consume`.
struct Seen {
  // The three vectors grow together, one element per consumed batch in the order of consumption,
  // so index i describes the same batch in each. Empty batches have an element too.
  std::vector<std::int64_t> rows;
  std::vector<std::vector<u128>> keys;
  std::vector<std::uint64_t> results;
};

// Runs the pass with a worker and a consumer that can be told to fail. `fail_work_at` and
// `throw_at` name the first key of the batch to fail on, whereas `fail_consume_at` is the number
// of batches consumed before the refusal; -1 switches each of them off.
TableStatus run_pass(const TableInput& input, std::uint64_t threads, Seen& seen,
                     std::int64_t fail_work_at = -1, std::int64_t throw_at = -1,
                     std::int64_t fail_consume_at = -1) {
  const auto work = [&](const std::shared_ptr<arrow::RecordBatch>& batch_ptr,
                        std::span<const u128> keys) -> TableResult<std::uint64_t> {
    const arrow::RecordBatch& batch = *batch_ptr;
    // An empty batch has no first key and gets -1, which the checks for a negative setting keep
    // from matching. Its delay works out at -119 + 1 = -118 microseconds, so the sleep returns at
    // once; key 1 waits 119 + 1 = 120.
    const std::int64_t first =
        batch.num_rows() == 0 ? -1
                              : static_cast<const arrow::Int64Array&>(*batch.column(0)).Value(0);
    // Uneven work, so that results arrive out of order.
    std::this_thread::sleep_for(std::chrono::microseconds((first * 7919) % 300 + 1));
    if (fail_work_at >= 0 && first == fail_work_at) {
      return telva_base::fail(TableDiffError::read("work failed"));
    }
    if (throw_at >= 0 && first == throw_at) throw std::runtime_error("work threw");
    // Derived from the number of keys, so a result delivered with a batch of another size is
    // noticed. An empty batch gives 1, which differs from a default-initialised zero.
    return static_cast<std::uint64_t>(keys.size()) * 2 + 1;
  };
  // Appends to `seen` without a lock, so the pass has to make these calls one at a time, whatever
  // its thread count.
  const auto consume = [&](std::shared_ptr<arrow::RecordBatch> batch, std::vector<u128> keys,
                           std::uint64_t result) -> TableStatus {
    // Tested before anything is recorded, so the refused batch leaves no trace: with a setting of
    // 5, five batches are in `seen` and the sixth call fails.
    if (fail_consume_at >= 0 && static_cast<std::int64_t>(seen.rows.size()) == fail_consume_at) {
      return telva_base::fail(TableDiffError::read("consume failed"));
    }
    seen.rows.push_back(batch->num_rows());
    seen.keys.push_back(std::move(keys));
    seen.results.push_back(result);
    return {};
  };
  return for_each_batch_key_hashed_parallel<std::uint64_t>(input, threads, kKeyPositions, kKeyNames,
                                                           kHasher, work, consume);
}

TEST(OrderedPass, ConsumesInInputOrderAtEveryThreadCount) {
  const auto batches = varied_batches(7, 120);
  const MemoryTableInput input(kv_schema(), batches);
  Seen expected;
  for (const auto& batch : batches) {
    expected.rows.push_back(batch->num_rows());
    auto keys = hashing::hash_batch_keys(*batch, kKeyPositions, kKeyNames, kHasher);
    ASSERT_TRUE(keys.ok());
    // The size has to be read before the next line moves the keys away.
    expected.results.push_back(keys->size() * 2 + 1);
    expected.keys.push_back(std::move(*keys));
  }
  // Counted before the first run, as the baseline for showing that the runs below leave no thread
  // behind.
  const std::size_t threads_before = varnel_test::thread_count();
  for (const std::uint64_t threads : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE(threads);
    Seen seen;
    const auto status = run_pass(input, threads, seen);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(seen.rows, expected.rows);
    EXPECT_EQ(seen.keys, expected.keys);
    EXPECT_EQ(seen.results, expected.results);
  }
  EXPECT_EQ(input.use().live_readers.load(), 0);
  EXPECT_LE(varnel_test::settled_thread_count(threads_before), threads_before);

  // An input without batches: nothing consumed, success.
  const MemoryTableInput empty(kv_schema(), {});
  Seen seen;
  ASSERT_TRUE(run_pass(empty, 4, seen).ok());
  EXPECT_TRUE(seen.rows.empty());
}

TEST(OrderedPass, ReportsTheFailureThatStoppedIt) {
  const auto batches = varied_batches(11, 200);
  // Keys of the first row of batch 60 and of batch 150 (both non-empty).
  std::int64_t first_rows[200];
  std::int64_t next = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Real keys start at 0, so -2 marks an empty batch without clashing with one.
    first_rows[i] = batches[i]->num_rows() > 0 ? next : -2;
    next += batches[i]->num_rows();
  }
  // Starts at batch 60 and moves on to a batch with rows, because the worker recognises its target
  // by the first key and an empty batch has none.
  std::size_t failing = 60;
  while (first_rows[failing] < 0) ++failing;
  const std::size_t threads_before = varnel_test::thread_count();
  for (const std::uint64_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    {
      auto input = std::make_shared<MemoryTableInput>(kv_schema(), batches);
      input->fail_before(failing, 1, "disk went away");
      Seen seen;
      const auto status = run_pass(*input, threads, seen);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), TableDiffError::Kind::Read);
      EXPECT_NE(status.error().message().find("disk went away"), std::string::npos);
      // The bound is the number of batches ahead of the failing one. Fewer are accepted, as the
      // pass may stop before it has delivered all of those.
      EXPECT_LE(seen.rows.size(), failing);
    }
    {
      const MemoryTableInput input(kv_schema(), batches);
      Seen seen;
      const auto status = run_pass(input, threads, seen, first_rows[failing]);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), TableDiffError::read("work failed"));
      EXPECT_LE(seen.rows.size(), failing);
    }
    {
      const MemoryTableInput input(kv_schema(), batches);
      Seen seen;
      const auto status = run_pass(input, threads, seen, -1, -1, 5);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), TableDiffError::read("consume failed"));
      // Exact at every thread count, unlike the bounds for the other failures: the consumer itself
      // counts the batches, and the pass must not call it again after a refusal.
      EXPECT_EQ(seen.rows.size(), 5u);
    }
    {
      const MemoryTableInput input(kv_schema(), batches);
      Seen seen;
      const auto status = run_pass(input, threads, seen, -1, first_rows[failing]);
      ASSERT_FALSE(status.ok());
      // An exception in a worker has to come back as a status carrying the exception's text, not
      // escape through the pass or end the process.
      EXPECT_EQ(status.error(), TableDiffError::worker_panic("work threw"));
      EXPECT_LE(seen.rows.size(), failing);
    }
    EXPECT_LE(varnel_test::settled_thread_count(threads_before), threads_before);
  }
}

// A reader of `count` one-row batches that counts its reads.
class CountingReader final : public arrow::RecordBatchReader {
 public:
  // Holds a reference to the counter of the input that opened it, so the input must outlive the
  // reader.
  CountingReader(std::size_t count, std::atomic<std::size_t>& reads)
      : count_(count), reads_(reads) {}
  std::shared_ptr<arrow::Schema> schema() const override { return kv_schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (next_ == count_) {
      *batch = nullptr;
      return arrow::Status::OK();
    }
    // Counts batches handed out; the call that reports the end of the input returns before this
    // line.
    ++reads_;
    *batch = kv_batch(static_cast<std::int64_t>(next_++), 1);
    return arrow::Status::OK();
  }

 private:
  std::size_t count_;
  std::size_t next_ = 0;
  std::atomic<std::size_t>& reads_;
};

// Hands out readers that start again at key 0 but share one counter, so `reads` is the total over
// every reader opened from this input.
class CountingInput final : public TableInput {
 public:
  explicit CountingInput(std::size_t count) : count_(count) {}
  std::shared_ptr<arrow::Schema> schema() const override { return kv_schema(); }
  TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    return std::unique_ptr<arrow::RecordBatchReader>(new CountingReader(count_, reads));
  }
  // Mutable because open() is const yet passes the counter on for writing, and atomic so that the
  // reads may happen on another thread than the test's.
  mutable std::atomic<std::size_t> reads{0};

 private:
  std::size_t count_;
};

// A worker that throws never delivers its batch: the pass stops as soon as the failure is known
// instead of reading the rest of the input into its reorder map.
TEST(OrderedPass, AWorkerThatThrowsStopsTheReading) {
  for (const std::uint64_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const CountingInput input(200'000);
    std::size_t consumed = 0;
    const auto work = [](const std::shared_ptr<arrow::RecordBatch>& batch,
                         std::span<const u128>) -> TableResult<int> {
      // Key 3 is the fourth one-row batch. In input order only batches 0, 1 and 2 can come before
      // it, hence the limit of 3 on `consumed`.
      if (static_cast<const arrow::Int64Array&>(*batch->column(0)).Value(0) == 3) {
        throw std::runtime_error("broken invariant");
      }
      return 0;
    };
    const auto consume = [&consumed](std::shared_ptr<arrow::RecordBatch>, std::vector<u128>,
                                     int) -> TableStatus {
      ++consumed;
      return {};
    };
    const auto status = for_each_batch_key_hashed_parallel<int>(input, threads, kKeyPositions,
                                                                kKeyNames, kHasher, work, consume);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), TableDiffError::worker_panic("broken invariant"));
    EXPECT_LE(consumed, 3u);
    // Leaves generous room for batches read before the failure is noticed, yet is a twentieth of
    // the 200,000 that a pass reading to the end would count.
    EXPECT_LT(input.reads.load(), 10'000u);
  }
}

// --- The left re-read ---

struct LeftFixture {
  // `changed` holds the hashes the pass looks up, while `changed_keys` holds the same keys as
  // plain numbers, one each, to give the expected count and order.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  Classified classified;
  KeySet changed;
  std::vector<std::int64_t> changed_keys;  // in input order
};

// Sends the key through a one-row batch, so the hash comes from the same function that hashes
// whole batches.
u128 key_hash_of(std::int64_t key) {
  const auto batch = kv_batch(key, 1);
  return (*hash_batch_keys(*batch, kKeyPositions, kKeyNames, kHasher))[0];
}

// Keys 0..n-1 in batches of varied sizes, plus repeats of a few keys (duplicates); by key mod 4:
// 0 removed, 1 changed, 2 unchanged, 3 changed.
LeftFixture left_fixture() {
  LeftFixture f;
  f.batches = varied_batches(3, 60);
  f.batches.push_back(kv_batch(5, 2));  // keys 5 and 6 repeat: duplicates
  f.batches.push_back(kv_batch(0, 0));
  f.batches.push_back(kv_batch(6, 1));
  std::int64_t total = 0;
  for (const auto& batch : f.batches) total += batch->num_rows();
  for (const auto& batch : f.batches) {
    const auto& keys = static_cast<const arrow::Int64Array&>(*batch->column(0));
    const auto hashes = *hash_batch_keys(*batch, kKeyPositions, kKeyNames, kHasher);
    for (std::int64_t i = 0; i < keys.length(); ++i) {
      const std::int64_t k = keys.Value(i);
      const u128 h = hashes[static_cast<std::size_t>(i)];
      if (k == 5 || k == 6) {
        // Key 5 occurs in the run and in one appended batch, which makes 2; key 6 is in both
        // appended batches as well, which makes 3. Every occurrence writes the same counts, so the
        // repeats do no harm.
        f.classified.duplicates[h] = DuplicateCounts{k == 5 ? 2u : 3u, 0};
      } else if (k % 4 == 0) {
        f.classified.removed.insert(h);
      } else if (k % 4 == 1 || k % 4 == 3) {
        // A key is noted only when its hash is new to the set, which keeps `changed_keys` free of
        // repeats and equal in size to `changed`.
        if (f.changed.insert(h).second) f.changed_keys.push_back(k);
      }
    }
  }
  // `total` counts the repeated rows too and so exceeds every left key; adding 10 gives a key that
  // the left input cannot contain.
  f.classified.duplicates[key_hash_of(total + 10)] = DuplicateCounts{0, 2};  // right only
  return f;
}

// Keeps copies and text rather than references into the run, so a result stays valid once the
// sink, plan and input are gone and two runs can be compared field by field.
struct RereadResult {
  std::string removed;
  std::vector<u128> dup_keys;
  std::string dup_batches;
  std::size_t pending = 0;
  std::vector<std::vector<std::uint32_t>> row_indices;
  std::uint64_t changed_count = 0;
  std::string key_batch;
  std::vector<std::string> spill;  // per partition: its rows as text, then its hashes
};

std::string rows_text(const std::shared_ptr<arrow::Schema>& schema,
                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto joined = common::concat_or_empty(schema, batches);
  EXPECT_TRUE(joined.ok());
  return (*joined)->ToString();
}

// Carries one left re-read from start to end: resolves the plan and schemas, opens the spill sink,
// runs the pass, then finishes the sink and reads its files back. The fixture stays unchanged, so
// the same one serves runs with different thread and partition counts.
RereadResult reread(const LeftFixture& f, std::uint64_t threads, std::uint32_t partitions) {
  const MemoryTableInput input(kv_schema(), f.batches);
  const auto schema = kv_schema();
  const hashing::SideColumns columns{{0}, {1}};
  const auto dup = plan::dup_key_schema(*schema, kKeyNames);
  const auto key_only = members::key_only_schema(dup.schema->fields());
  const auto spill = spool::spill_schema(schema->fields(), columns.value_positions);
  const auto key_schema = arrow::schema({schema->field(0)});
  const plan::DiffPlan plan = plan::resolve_plan(schema, schema, kKeyNames, kHasher, threads);
  const members::LeftRereadInputs in{input,     plan,     partitions, f.classified,
                                     f.changed, key_only, spill,      key_schema};
  // Begins with every duplicate key, the right-only one included. The pass removes those it meets
  // on the left, so of the three keys of the fixture one should remain.
  KeySet pending;
  for (const auto& entry : f.classified.duplicates) pending.insert(entry.first);
  auto sink = spool::SpillSink::open(partitions, spill);
  EXPECT_TRUE(sink.ok());
  members::LeftRereadOutputs out;
  // The outputs point at locals of this function, which must live until the pass returns.
  // `row_indices` needs its one list per partition before the call.
  out.pending = &pending;
  out.sink = &*sink;
  out.row_indices.resize(partitions);
  const auto status = members::reread_left(in, out);
  EXPECT_TRUE(status.ok()) << status.error().message();
  RereadResult r;
  r.removed = rows_text(schema, out.removed_batches);
  r.dup_keys = out.duplicates.keys;
  r.dup_batches = rows_text(key_only, out.duplicates.batches);
  r.pending = pending.size();
  r.row_indices = out.row_indices;
  r.changed_count = out.changed_count;
  r.key_batch = rows_text(key_schema, out.key_batches);
  // Finishing consumes the sink and returns the files and hashes per partition, so it has to come
  // after the pass and before any file is read.
  auto finished = std::move(*sink).finish();
  EXPECT_TRUE(finished.ok());
  for (std::uint32_t p = 0; p < partitions; ++p) {
    auto read = cells::read_partition_batches(finished->files[p]);
    EXPECT_TRUE(read.ok());
    std::string text = rows_text(spill, *read);
    // Appends the low 64 bits of each hash in stored order, so a change in the order of the hashes
    // alone also makes the text differ.
    for (const u128 h : finished->hashes[p]) text += " " + std::to_string(low64(h));
    r.spill.push_back(std::move(text));
  }
  return r;
}

TEST(LeftReread, SameOutputsAtEveryThreadCount) {
  const LeftFixture f = left_fixture();
  const RereadResult one = reread(f, 1, 4);
  EXPECT_EQ(one.changed_count, f.changed_keys.size());
  EXPECT_EQ(one.dup_keys, (std::vector<u128>{key_hash_of(5), key_hash_of(6)}));
  EXPECT_EQ(one.pending, 1u);  // the right-only duplicate
  // The lists number the changed rows by their place among all changed rows in input order. Split
  // over the partitions they must each be ascending and together cover every changed row once.
  std::size_t indexed = 0;
  for (const auto& list : one.row_indices) {
    indexed += list.size();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
  EXPECT_EQ(indexed, f.changed_keys.size());
  for (const std::uint64_t threads : {2, 3, 8, 64}) {
    SCOPED_TRACE(threads);
    const RereadResult other = reread(f, threads, 4);
    EXPECT_EQ(other.removed, one.removed);
    EXPECT_EQ(other.dup_keys, one.dup_keys);
    EXPECT_EQ(other.dup_batches, one.dup_batches);
    EXPECT_EQ(other.pending, one.pending);
    EXPECT_EQ(other.row_indices, one.row_indices);
    EXPECT_EQ(other.changed_count, one.changed_count);
    EXPECT_EQ(other.key_batch, one.key_batch);
    EXPECT_EQ(other.spill, one.spill);
  }
  // One partition: every changed row in input order.
  const RereadResult single = reread(f, 8, 1);
  std::vector<std::uint32_t> all(f.changed_keys.size());
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(single.row_indices[0], all);
  // The key batches follow input order and do not depend on the partition count, so one partition
  // gives the same text as four.
  EXPECT_EQ(single.key_batch, one.key_batch);
}

// A full spill disk (the file-size limit stands in for it): `Read` naming the step, every thread
// joined, every spill file closed.
TEST(LeftReread, AFullSpillDiskFailsCleanly) {
  // Exceeding the file-size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with an error that the sink can report.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  LeftFixture f;
  // 40 batches of 5000 rows make 200,000 rows, all of them marked as changed and therefore
  // spilled, so that the files outgrow the limit of 100,000 bytes set below.
  for (std::int64_t b = 0; b < 40; ++b) {
    f.batches.push_back(kv_batch(b * 5000, 5000));
    const auto hashes =
        hashing::hash_batch_keys(*f.batches.back(), kKeyPositions, kKeyNames, kHasher);
    ASSERT_TRUE(hashes.ok());
    f.changed.insert(hashes->begin(), hashes->end());
  }
  // Taken before the sink opens its files. The block below destroys sink and input at its end, so
  // the counts afterwards show what the failed pass left open.
  const std::size_t descriptors = varnel_test::open_fd_count();
  const std::size_t threads_before = varnel_test::thread_count();
  std::string message;
  {
    const MemoryTableInput input(kv_schema(), f.batches);
    const hashing::SideColumns columns{{0}, {1}};
    const auto dup = plan::dup_key_schema(*kv_schema(), kKeyNames);
    const auto key_only = members::key_only_schema(dup.schema->fields());
    const auto spill = spool::spill_schema(kv_schema()->fields(), columns.value_positions);
    const auto key_schema = arrow::schema({kv_schema()->field(0)});
    const plan::DiffPlan plan = plan::resolve_plan(kv_schema(), kv_schema(), kKeyNames, kHasher, 4);
    const members::LeftRereadInputs in{input,     plan,     2,     f.classified,
                                       f.changed, key_only, spill, key_schema};
    KeySet pending;
    auto sink = spool::SpillSink::open(2, spill);
    ASSERT_TRUE(sink.ok());
    members::LeftRereadOutputs out;
    out.pending = &pending;
    out.sink = &*sink;
    out.row_indices.resize(2);
    // Only the soft limit is lowered; the hard one keeps its value, which allows the old limit to
    // be set again. Lowering it after the sink is open confines the failure to the pass.
    rlimit small = saved;
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The status is examined after the limit has been put back: a failed ASSERT returns from the
    // test at once and would otherwise leave the small limit in force for later tests.
    const auto status = members::reread_left(in, out);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(status.ok());
    message = status.error().message();
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_NE(message.find("could not write to a spool file"), std::string::npos) << message;
  EXPECT_EQ(varnel_test::open_fd_count(), descriptors);
  EXPECT_LE(varnel_test::settled_thread_count(threads_before), threads_before);
}

}  // namespace
}  // namespace telva_arrow::key_pass
