// Routing of selected rows by key-hash partition, the gather of their value columns, and the
// per-partition spill files written from many threads.
#include "telva_arrow/spool/partition_spill.hpp"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telva_arrow/spool/routed.hpp"
#include "telva_arrow/spool/spool_reader.hpp"

namespace {

using telva_arrow::TableDiffError;
using telva_arrow::u128;
using telva_arrow::spool::KeyPartition;
using telva_arrow::spool::Routed;
using telva_arrow::spool::SideSpill;
using telva_arrow::spool::SpillSink;

std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto result = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(result.ok()) << type->ToString() << ": " << result.status().ToString();
  return *result;
}

// Selects each row of a batch in order. Row numbers are 32-bit, so `n` must fit that range.
std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// The cast has to come before the shift: shifting a 64-bit value by 64 is undefined.
u128 make_u128(std::uint64_t high, std::uint64_t low) {
  return (static_cast<u128>(high) << 64) | low;
}

// Returns the batches in file order. A stream that holds only its schema gives an empty vector
// without a test failure.
std::vector<std::shared_ptr<arrow::RecordBatch>> read_partition(
    const telva_arrow::spool::SpoolFile& file) {
  auto reader = telva_arrow::spool::reopen(file);
  EXPECT_TRUE(reader.ok()) << reader.error().message();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // `reader` does not change inside the loop, so this condition only skips it when the reopen
  // failed; the null batch at the end of the stream is what ends it.
  while (reader.ok()) {
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE((*reader)->ReadNext(&batch).ok());
    if (!batch) break;
    batches.push_back(batch);
  }
  return batches;
}

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  // The directory stream held a descriptor of its own while the entries were counted.
  return count - 1;
}

TEST(KeyPartition, IsTheUnsigned128BitRemainder) {
  // The fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (std::uint32_t partitions = 1; partitions <= 64; ++partitions) {
    const KeyPartition partition_of(partitions);
    for (int i = 0; i < 200; ++i) {
      const u128 key = make_u128(random(), random());
      ASSERT_EQ(partition_of(key), static_cast<std::uint32_t>(key % partitions)) << partitions;
    }
    // The largest possible key, which the random draws are very unlikely to produce.
    const u128 top = make_u128(UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(partition_of(top), static_cast<std::uint32_t>(top % partitions));
  }
}

TEST(Routed, GroupsSelectedRowsByPartitionInRowOrder) {
  // Hashes 5, 6, 7 with two partitions: 6 goes to partition 0, 5 and 7 to partition 1.
  const std::vector<u128> hashes = {5, 6, 7};
  const Routed routed = Routed::route(hashes, all_rows(3), 2);
  // Partition p owns the range from offsets[p] up to offsets[p + 1]: partition 0 has entry 0,
  // partition 1 has entries 1 and 2.
  EXPECT_EQ(routed.offsets, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(routed.rows, (std::vector<std::uint32_t>{1, 0, 2}));
  // Rows index the batch and positions index the selection. The two agree here only because each
  // row is selected.
  EXPECT_EQ(routed.positions, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(routed.keys, (std::vector<u128>{6, 5, 7}));
  EXPECT_EQ(routed.values, nullptr);

  // One partition keeps the selected rows in order; positions count the selected rows only.
  const std::vector<u128> more = {9, 10, 11, 12, 13};
  const std::vector<std::uint32_t> selected = {1, 3, 4};
  const Routed single = Routed::route(more, selected, 1);
  EXPECT_EQ(single.offsets, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(single.rows, selected);
  EXPECT_EQ(single.positions, (std::vector<std::uint32_t>{0, 1, 2}));

  // An empty selection still yields one offset more than there are partitions, five zeros for four
  // partitions, so the ranges can be read as usual.
  const Routed none = Routed::route(more, {}, 4);
  EXPECT_EQ(none.offsets, (std::vector<std::uint64_t>(5, 0)));
  EXPECT_TRUE(none.rows.empty());
}

// The gathered values come out in routed order under the spill schema: dictionaries decoded and
// view columns (which Arrow C++ 26 cannot take) turned into their large types.
TEST(Routed, TakesValueColumnsInRoutedOrderUnderTheSpillSchema) {
  // Decoded, this column reads "second", "first value, longer than twelve", null, "second".
  const auto view_dict = *arrow::DictionaryArray::FromArrays(
      arrow::dictionary(arrow::int8(), arrow::utf8_view()),
      json_array(arrow::int8(), "[1, 0, null, 1]"),
      json_array(arrow::utf8_view(), R"(["first value, longer than twelve", "second"])"));
  const auto plain_dict = *arrow::DictionaryArray::FromArrays(
      arrow::dictionary(arrow::int32(), arrow::utf8()),
      json_array(arrow::int32(), "[0, 0, 1, null]"), json_array(arrow::utf8(), R"(["p", "q"])"));
  const auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("key", arrow::int64()), arrow::field("sv", arrow::utf8_view()),
                     arrow::field("bv", arrow::binary_view()),
                     arrow::field("vd", view_dict->type()), arrow::field("pd", plain_dict->type()),
                     arrow::field("f", arrow::float64())}),
      4,
      {json_array(arrow::int64(), "[10, 11, 12, 13]"),
       json_array(arrow::utf8_view(),
                  R"(["a", null, "a string well past the inline twelve bytes", ""])"),
       json_array(arrow::binary_view(), R"(["x", "yy", null, "zzz"])"), view_dict, plain_dict,
       json_array(arrow::float64(), "[1.5, null, -0.0, 3]")});
  const auto spill_schema =
      arrow::schema({arrow::field("f", arrow::float64()), arrow::field("sv", arrow::large_utf8()),
                     arrow::field("bv", arrow::large_binary()),
                     arrow::field("vd", arrow::large_utf8()), arrow::field("pd", arrow::utf8())});
  // For each spill column, the index of its source column in the batch: "f" comes from column 5,
  // the others from 1 to 4. The key, column 0, is not spilled.
  const std::vector<std::size_t> positions = {5, 1, 2, 3, 4};

  const std::vector<u128> hashes = {5, 6, 7, 8};
  Routed routed = Routed::route(hashes, all_rows(4), 2);  // rows 1, 3 | 0, 2
  ASSERT_TRUE(routed.take_values(*batch, positions, spill_schema).ok());
  ASSERT_NE(routed.values, nullptr);
  // Each column lists its source rows in the order 1, 3, 0, 2. For "f", the source 1.5, null,
  // -0.0, 3 becomes null, 3, 1.5, -0.0.
  const auto expected = arrow::RecordBatch::Make(
      spill_schema, 4,
      {json_array(arrow::float64(), "[null, 3, 1.5, -0.0]"),
       json_array(arrow::large_utf8(),
                  R"([null, "", "a", "a string well past the inline twelve bytes"])"),
       json_array(arrow::large_binary(), R"(["yy", "zzz", "x", null])"),
       json_array(arrow::large_utf8(),
                  R"(["first value, longer than twelve", "second", "second", null])"),
       json_array(arrow::utf8(), R"(["p", null, "p", "q"])")});
  EXPECT_TRUE(routed.values->Equals(*expected)) << routed.values->ToString();
  EXPECT_TRUE(routed.values->ValidateFull().ok());

  // Without selected rows the call succeeds and leaves `values` null, a state that
  // `SpillSink::write` has to accept.
  Routed nothing = Routed::route(hashes, {}, 2);
  ASSERT_TRUE(nothing.take_values(*batch, positions, spill_schema).ok());
  EXPECT_EQ(nothing.values, nullptr);

  // The batch has six columns, so index 9 has to come back as an error of kind `Read`.
  const std::vector<std::size_t> outside = {9};
  auto failed = routed.take_values(*batch, outside, spill_schema);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), TableDiffError::Kind::Read);
}

// --- The spill -----------------------------------------------------------------------------------

const std::shared_ptr<arrow::Schema>& number_schema() {
  // Static because the function returns a reference; the sink and the routed batches thus share
  // one schema object.
  static const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  return schema;
}

// A routed batch whose value in each row is the low word of its key hash.
Routed routed_numbers(const std::vector<u128>& hashes, std::uint32_t partitions) {
  // Builds the values by hand instead of calling `take_values`. They follow `routed.rows`, so
  // value i belongs to key i, and a test can check the pairing after reading a file back.
  Routed routed = Routed::route(hashes, all_rows(hashes.size()), partitions);
  arrow::Int64Builder values;
  // `UnsafeAppend` does not check capacity, so room for all rows has to be reserved first.
  EXPECT_TRUE(values.Reserve(static_cast<std::int64_t>(hashes.size())).ok());
  for (const std::uint32_t row : routed.rows)
    values.UnsafeAppend(static_cast<std::int64_t>(hashes[row]));
  routed.values = arrow::RecordBatch::Make(
      number_schema(), static_cast<std::int64_t>(hashes.size()), {*values.Finish()});
  return routed;
}

// An arithmetic series: first 0, count 3, step 2 gives 0, 2, 4. With two partitions, a step of 2
// keeps all rows in one of them.
std::vector<u128> counting_hashes(std::uint64_t first, std::size_t count, std::uint64_t step = 1) {
  std::vector<u128> hashes(count);
  for (std::size_t i = 0; i < count; ++i) hashes[i] = first + i * step;
  return hashes;
}

SpillSink open_sink(std::uint32_t partitions) {
  auto sink = SpillSink::open(partitions, number_schema());
  EXPECT_TRUE(sink.ok()) << sink.error().message();
  return std::move(sink).value();
}

// `finish` is called on an rvalue and uses the sink up, so callers have to move theirs in.
SideSpill finish_sink(SpillSink sink) {
  auto spill = std::move(sink).finish();
  EXPECT_TRUE(spill.ok()) << spill.error().message();
  return std::move(spill).value();
}

// The row count of each batch, which shows how writes were grouped into flushes.
std::vector<std::int64_t> batch_rows(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::int64_t> rows;
  for (const auto& batch : batches) rows.push_back(batch->num_rows());
  return rows;
}

TEST(SpillSink, FlushesPendingRowsAsOneBatchOnceTheyReach65536) {
  SpillSink sink = open_sink(1);
  ASSERT_TRUE(sink.write(routed_numbers(counting_hashes(0, 65'535), 1)).ok());  // pending, no flush
  ASSERT_TRUE(sink.write(routed_numbers(counting_hashes(65'535, 1), 1)).ok());  // flushes 65,536
  // These 10 rows stay pending and join the next write. The flush then takes all 100,010 rows as
  // one batch and does not cut them at 65,536.
  ASSERT_TRUE(sink.write(routed_numbers(counting_hashes(65'536, 10), 1)).ok());
  ASSERT_TRUE(
      sink.write(routed_numbers(counting_hashes(65'546, 100'000), 1)).ok());  // flushed whole
  // Four rows are below the threshold, so it is `finish` that writes them, as the last batch.
  ASSERT_TRUE(sink.write(routed_numbers(counting_hashes(165'546, 4), 1)).ok());
  const SideSpill spill = finish_sink(std::move(sink));
  ASSERT_EQ(spill.files.size(), 1u);
  const auto batches = read_partition(spill.files[0]);
  EXPECT_EQ(batch_rows(batches), (std::vector<std::int64_t>{65'536, 100'010, 4}));
  ASSERT_EQ(spill.hashes[0].size(), 165'550u);
  // `k` runs on across batches: the hashes form one list per partition, in the order of the rows
  // in its file.
  std::int64_t k = 0;
  for (const auto& batch : batches) {
    const auto& values = static_cast<const arrow::Int64Array&>(*batch->column(0));
    for (std::int64_t r = 0; r < values.length(); ++r, ++k) {
      ASSERT_EQ(values.Value(r), k);
      ASSERT_EQ(spill.hashes[0][static_cast<std::size_t>(k)], static_cast<u128>(k));
    }
  }
}

TEST(SpillSink, PartitionWithoutRowsIsAnEmptyValidStream) {
  SpillSink sink = open_sink(3);
  // Hashes 0, 2, 3, 5 with three partitions: nothing for partition 1.
  ASSERT_TRUE(sink.write(routed_numbers({0, 2, 3, 5}, 3)).ok());
  // An empty selection leaves `values` null; the write has to succeed and add neither rows nor
  // hashes.
  ASSERT_TRUE(sink.write(Routed::route(counting_hashes(1, 4), {}, 3)).ok());  // no values: nothing
  const SideSpill spill = finish_sink(std::move(sink));
  // There is one file per partition, with or without rows, so a partition number can be used
  // directly as an index.
  ASSERT_EQ(spill.files.size(), 3u);
  EXPECT_EQ(spill.hashes[0], (std::vector<u128>{0, 3}));
  EXPECT_TRUE(spill.hashes[1].empty());
  EXPECT_EQ(spill.hashes[2], (std::vector<u128>{2, 5}));
  EXPECT_TRUE(read_partition(spill.files[1]).empty());
  EXPECT_EQ(batch_rows(read_partition(spill.files[2])), (std::vector<std::int64_t>{2}));
}

// Writers on several threads at once: every partition file pairs each row with its hash, holds
// only rows of its partition, and keeps the rows of one write together.
TEST(SpillSink, ConcurrentWritersKeepEveryRowPairedWithItsHash) {
  constexpr std::uint32_t kPartitions = 4;
  constexpr int kThreads = 8;
  constexpr int kBatches = 40;
  // Four divides 2^64, so the low word alone picks the partition, and 997 rows split into 250 and
  // three times 249. Over 320 writes each partition gets at least 79,680 rows, more than the flush
  // size of 65,536, so flushes happen while other threads are writing.
  constexpr std::size_t kRows = 997;
  SpillSink sink = open_sink(kPartitions);
  std::vector<std::thread> writers;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    writers.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<std::uint64_t>(t));
      for (int b = 0; b < kBatches; ++b) {
        std::vector<u128> hashes(kRows);
        // The low word is unique over the whole test; the high word is noise.
        for (std::size_t i = 0; i < kRows; ++i) {
          // The write's number sits above bit 20 and the row below it. Since 997 is less than 2^20
          // they cannot overlap: thread 2, batch 3 gives 83 << 20 | i.
          hashes[i] = make_u128(random(), (static_cast<std::uint64_t>(t * kBatches + b) << 20) | i);
        }
        if (!sink.write(routed_numbers(hashes, kPartitions)).ok())
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // All writers must be done before the sink is moved into `finish`.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  const SideSpill spill = finish_sink(std::move(sink));
  const KeyPartition partition_of(kPartitions);
  std::vector<std::uint64_t> seen;
  for (std::uint32_t p = 0; p < kPartitions; ++p) {
    std::size_t k = 0;
    for (const auto& batch : read_partition(spill.files[p])) {
      const auto& values = static_cast<const arrow::Int64Array&>(*batch->column(0));
      for (std::int64_t r = 0; r < values.length(); ++r, ++k) {
        // Guards the index below: a file with more rows than hashes stops the test here.
        ASSERT_LT(k, spill.hashes[p].size());
        const u128 hash = spill.hashes[p][k];
        // The stored value is only the low word of the hash, so the high word is dropped for the
        // comparison.
        ASSERT_EQ(static_cast<std::uint64_t>(values.Value(r)), static_cast<std::uint64_t>(hash));
        ASSERT_EQ(partition_of(hash), p);
        seen.push_back(static_cast<std::uint64_t>(hash));
      }
    }
    // The opposite case: hashes left over without a row.
    EXPECT_EQ(k, spill.hashes[p].size());
  }
  // 8 * 40 * 997 = 319,040 rows. The right total together with no duplicates means that no row was
  // lost or written twice.
  ASSERT_EQ(seen.size(), kThreads * kBatches * kRows);
  // `adjacent_find` sees only neighbouring duplicates, so the values have to be sorted.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A spill that runs out of space fails with `Read` naming the step, and dropping it closes every
// partition file. The file-size limit stands in for a full disk (the kernel refuses the write).
TEST(SpillSink, WriteFailuresNameTheirStepAndCloseEveryPartition) {
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with
  // EFBIG, which the sink can report.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Counted before any sink exists, so each case can be compared with the same number.
  const int descriptors = open_descriptors();
  struct Case {
    rlim_t limit;
    std::size_t rows;
    const char* verb;
  };
  // 200,000 rows exceed the flush size, and their 1,600,000 bytes of values exceed the limit, so
  // `write` itself fails. Three rows stay pending, so their data first meets the 64-byte limit in
  // `finish`.
  for (const Case c : {Case{200'000, 200'000, "could not write to a spool file"},
                       Case{64, 3, "could not finish writing a spool file"}}) {
    SCOPED_TRACE(c.verb);
    rlimit small = saved;
    // Only the soft limit is lowered; with the hard limit unchanged, an unprivileged process can
    // raise it again.
    small.rlim_cur = c.limit;
    // Declared outside the block because the sink must be gone before the descriptors are counted,
    // while the text is still needed.
    std::string message;
    {
      // The sink is opened under the old limit, so that creating its files is not what fails.
      SpillSink sink = open_sink(2);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      auto written =
          sink.write(routed_numbers(counting_hashes(0, c.rows, 2), 2));  // all to partition 0
      if (written.ok()) {
        auto finished = std::move(sink).finish();
        if (!finished.ok()) message = finished.error().message();
      } else {
        message = written.error().message();
      }
      ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    EXPECT_NE(message.find(c.verb), std::string::npos) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    // The block's end destroyed the sink, so a higher count would mean that a partition file
    // stayed open.
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // A temporary directory that does not exist: no partition can be created.
  const char* tmpdir = std::getenv("TMPDIR");
  // A copy, since `setenv` may invalidate the text that `getenv` returned. The pointer itself then
  // only tells whether the variable was set.
  const std::string previous_tmpdir = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", "/tmp/varnel-no-such-dir/below", 1);
  auto sink = SpillSink::open(3, number_schema());
  if (tmpdir) {
    ::setenv("TMPDIR", previous_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // TMPDIR is already restored here: a failing ASSERT returns at once and would otherwise leave
  // the bad path to later tests.
  ASSERT_FALSE(sink.ok());
  EXPECT_NE(sink.error().message().find("could not create a spool file"), std::string::npos);
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
