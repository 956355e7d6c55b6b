// The right-side fusion and the per-partition classification, with hand-made key hashes.
#include "telva_arrow/key_pass/right_fuse.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/key_pass/parallel_key_pass.hpp"
#include "telva_arrow/members/right_candidates.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::key_pass {
namespace {

// Drives RightFuse and classify_indexed with key and row hashes chosen by hand, so each expected
// outcome can be worked out on paper. The helpers build a left KeyIndex and right batches with
// matching hash triples; a test then passes each batch to visit with the global number of its
// first row. Matches with left keys show up in the counters of the index itself, while keys absent
// from the left end up in the first-row maps and the candidate store. The results are taken from
// the fuse once the visits are over.
constexpr std::uint32_t kPartitions = 2;

// Right batches have a key column k (int64, the row's tag) and a value column v (utf8).
std::shared_ptr<arrow::Schema> right_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8())});
}

// Selects position 1 alone, so v is column 0 of a spill file and the key column is not written;
// spilled() relies on that position.
std::shared_ptr<arrow::Schema> value_spill_schema() {
  return spool::spill_schema(right_schema()->fields(), {1});
}

// One right row: the tag shown in column k, its key hash and row hash.
struct RightRow {
  std::int64_t tag;
  u128 key;
  u128 row_hash;
};

struct RightBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<hashing::RowTriple> triples;
};

// Builds the batch and its triples in step, so triples[i] describes row i. The value text is
// derived from the tag, which lets a spilled row be traced to its source: tag 0 gives "value of
// 0".
RightBatch right_batch(const std::vector<RightRow>& rows) {
  arrow::Int64Builder tags;
  arrow::StringBuilder values;
  RightBatch out;
  for (const RightRow& row : rows) {
    EXPECT_TRUE(tags.Append(row.tag).ok());
    EXPECT_TRUE(values.Append("value of " + std::to_string(row.tag)).ok());
    out.triples.push_back({row.key, row.row_hash, false});
  }
  std::shared_ptr<arrow::Array> k, v;
  EXPECT_TRUE(tags.Finish(&k).ok());
  EXPECT_TRUE(values.Finish(&v).ok());
  out.batch =
      arrow::RecordBatch::Make(right_schema(), static_cast<std::int64_t>(rows.size()), {k, v});
  return out;
}

// A key index over left (key, row hash) pairs, placed by partition.
KeyIndex left_index(const std::vector<KeyRowHash>& left) {
  // One bucket per partition, filled with the same KeyPartition function that counter_of uses for
  // its lookup; a pair placed in another bucket would not be found there.
  std::vector<std::vector<KeyRowHash>> buckets(kPartitions);
  for (const KeyRowHash& pair : left)
    buckets[spool::KeyPartition(kPartitions)(pair.key_hash)].push_back(pair);
  auto built = KeyIndex::build(std::move(buckets));
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// Key position 0 is k and value position 1 is v. Each test declares the index before the fuse, so
// the index outlives it and its counters can still be read after the visits.
std::unique_ptr<RightFuse> make_fuse(const KeyIndex& index) {
  auto sink = spool::SpillSink::open(kPartitions, value_spill_schema());
  EXPECT_TRUE(sink.ok());
  return std::make_unique<RightFuse>(std::move(sink).value(), index, std::vector<std::size_t>{0},
                                     std::vector<std::size_t>{1}, value_spill_schema());
}

// The counter of a left key's run.
std::uint64_t counter_of(const KeyIndex& index, u128 key) {
  const std::uint32_t p = spool::KeyPartition(kPartitions)(key);
  const auto hit = index.find(p, key);
  EXPECT_TRUE(hit.has_value());
  return index.partition(p).counters[*hit].load();
}

// Every spilled row: its key hash and value text, partition by partition.
std::multimap<u128, std::string> spilled(spool::SideSpill spill) {
  // A multimap keeps repeated keys, so a key spilled twice would appear as two entries and fail
  // the comparison.
  std::multimap<u128, std::string> out;
  for (std::size_t p = 0; p < spill.files.size(); ++p) {
    auto reader = spool::reopen(spill.files[p]);
    EXPECT_TRUE(reader.ok());
    // The hashes of a partition form one flat list across all batches of its file, so this
    // position carries on from batch to batch instead of restarting.
    std::size_t row = 0;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      EXPECT_TRUE((*reader)->ReadNext(&batch).ok());
      if (batch == nullptr) break;
      const auto& values = static_cast<const arrow::StringArray&>(*batch->column(0));
      for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
        out.emplace(spill.hashes[p].at(row++), values.GetString(i));
      }
    }
    // at() already throws when the file has more rows than hashes; this catches the opposite case,
    // hashes left without a row.
    EXPECT_EQ(row, spill.hashes[p].size());
  }
  return out;
}

// Combined by OR with the match count in a counter: 2 | kBit63 means two right rows matched the
// key and a row hash differed.
constexpr u128 kBit63 = KeyIndex::kRowDiffers;

TEST(RightFuse, CountsMatchesAndSpillsOneRowPerChangedKey) {
  const u128 unique_changed = 10, unique_twice = 12, held_twice = 14, unchanged = 16;
  // unique_changed has left row hash 1 against 9 on the right, so it is counted once and flagged.
  // held_twice has two left rows, so there is no single left row to compare with. unchanged has
  // hash 5 on both sides and stays unflagged.
  const KeyIndex index = left_index(
      {{unique_changed, 1}, {unique_twice, 1}, {held_twice, 1}, {held_twice, 2}, {unchanged, 5}});
  auto fuse = make_fuse(index);
  const RightBatch batch = right_batch({{0, unique_changed, 9},
                                        {1, unique_twice, 9},
                                        {2, unique_twice, 8},
                                        {3, held_twice, 9},
                                        {4, unchanged, 5}});
  ASSERT_TRUE(fuse->visit(0, batch.batch, batch.triples).ok());
  const RightBatch empty = right_batch({});
  // The first batch covers global rows 0 to 4, so the next one starts at 5 even though it is
  // empty.
  ASSERT_TRUE(fuse->visit(5, empty.batch, empty.triples).ok());

  EXPECT_EQ(counter_of(index, unique_changed), 1 | kBit63);
  EXPECT_EQ(counter_of(index, unique_twice), 2 | kBit63);
  EXPECT_EQ(counter_of(index, held_twice), 1u);  // only counted, never flagged
  EXPECT_EQ(counter_of(index, unchanged), 1u);
  // Keys on the left are never captured; an empty batch makes no candidate.
  const CandidateStore store = fuse->take_store();
  EXPECT_TRUE(store.candidates.empty());
  EXPECT_TRUE(store.drained.empty());
  EXPECT_EQ(store.held_rows, 0u);
  auto spill = fuse->finish_spill();
  ASSERT_TRUE(spill.ok());
  // Comparing the whole map also proves absences: unique_twice is flagged as differing, yet its
  // two right rows make it a duplicate, so none of its rows may remain in the spill.
  EXPECT_EQ(spilled(std::move(spill).value()),
            (std::multimap<u128, std::string>{{unique_changed, "value of 0"}}));
}

TEST(RightFuse, FirstRowKeepsTheSmallestGlobalRowAcrossWorkers) {
  const KeyIndex index = left_index({{100, 1}});
  auto fuse = make_fuse(index);
  const u128 twice = 7, once = 9;
  // The batch holding global row 500 is visited before the one holding row 20.
  const RightBatch late = right_batch({{500, twice, 1}, {501, once, 1}});
  // Starting at 18, the third row is global row 20. Key 100 is on the left, so its two rows only
  // take up row numbers here.
  const RightBatch early = right_batch({{18, 100, 1}, {19, 100, 1}, {20, twice, 2}});
  ASSERT_TRUE(fuse->visit(500, late.batch, late.triples).ok());
  ASSERT_TRUE(fuse->visit(18, early.batch, early.triples).ok());

  std::vector<FirstRowMap> maps = fuse->take_first_rows();
  const spool::KeyPartition part(kPartitions);
  // The second field is the number of right rows with the key. Row 500 is recorded first, then row
  // 20 replaces it as the smaller, and the count reaches 2.
  EXPECT_EQ(maps[part(twice)].at(twice), (FirstRow{20, 2}));
  EXPECT_EQ(maps[part(once)].at(once), (FirstRow{501, 1}));
  EXPECT_FALSE(maps[part(100)].contains(100));  // on the left: never in a first-row map

  CandidateStore store = fuse->take_store();
  std::vector<Candidate> candidates = std::move(store.candidates);
  for (auto& c : store.drained) candidates.push_back(std::move(c));
  ASSERT_EQ(candidates.size(), 2u);  // both rows of `twice` were captured
  const auto dup_schema = arrow::schema({arrow::field("k", arrow::int64())});
  // Goes in as the duplicate keys that still need a row to show and must come back empty, which
  // proves that a captured row was found for each.
  KeySet pending{twice};
  auto out = members::materialize_candidates(std::move(candidates), {arrow::int64()}, dup_schema,
                                             right_schema(), /*added=*/KeySet{once}, pending);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(out->duplicates.keys, std::vector<u128>{twice});
  ASSERT_EQ(out->duplicates.batches.size(), 1u);
  // The key shown comes from global row 20, although row 500 of the same key was visited first.
  EXPECT_EQ(out->duplicates.batches[0]->column(0)->ToString(),
            varnel_test::arr(arrow::int64(), "[20]")->ToString());
  EXPECT_EQ(out->rows_added->column(0)->ToString(),
            varnel_test::arr(arrow::int64(), "[501]")->ToString());
}

// Keys absent from the left, most of them seen again later: the visits run concurrently, the
// store is compacted as rows go stale, and at every stopping point at most half of the held rows
// are stale while rows_added holds exactly the keys seen once, in global row order.
TEST(RightFuse, CompactionKeepsAtMostHalfStaleAndRowsAddedExact) {
  // With nothing on the left, every right row is a candidate until its key turns up again.
  const KeyIndex index = left_index({});
  // Summed over all seeds, because a single small input may never empty a candidate; the final
  // check ensures that compaction was exercised at all.
  std::size_t drained = 0;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t batches = 10 + rng() % 30;
    std::vector<RightBatch> input;
    std::vector<std::uint64_t> firsts;
    std::map<u128, int> seen;
    std::int64_t tag = 0;
    std::uint64_t first = 0;
    std::vector<std::pair<std::int64_t, u128>> all_rows;  // in global order
    for (std::size_t b = 0; b < batches; ++b) {
      std::vector<RightRow> rows;
      const std::size_t n = rng() % 40;
      for (std::size_t i = 0; i < n; ++i) {
        // New keys early, mostly repeats later.
        const u128 key = 1 + rng() % (b < batches / 2 ? 400 : 60);
        rows.push_back({tag, key, 0});
        // The tag rises by one per row across batches, so it equals the global row number and
        // all_rows is already in the order expected of rows_added.
        all_rows.push_back({tag++, key});
        ++seen[key];
      }
      firsts.push_back(first);
      first += n;
      input.push_back(right_batch(rows));
    }
    auto fuse = make_fuse(index);
    // Four workers take the batches in an interleaved order.
    ASSERT_TRUE(pool::run_each(4, [&](std::size_t w) -> TableStatus {
                  for (std::size_t b = w; b < input.size(); b += 4) {
                    // Each batch is taken by exactly one worker. With 10 batches, worker 0 visits
                    // 9, 5, 1 and worker 1 visits 8, 4, 0, so a repeat is often seen before the
                    // key's first row.
                    const std::size_t pick = input.size() - 1 - b;  // late batches first
                    TELVA_RETURN_NOT_OK(
                        fuse->visit(firsts[pick], input[pick].batch, input[pick].triples));
                  }
                  return {};
                }).ok());
    CandidateStore store = fuse->take_store();
    EXPECT_LE(2 * store.stale_rows, store.held_rows);
    std::uint64_t live = 0;
    // This sum includes stale rows not yet compacted away, which is why it must equal held_rows
    // and not held_rows minus stale_rows.
    for (const Candidate& c : store.candidates) live += c.rows.size();
    for (const Candidate& c : store.drained) EXPECT_TRUE(c.rows.empty());
    drained += store.drained.size();
    EXPECT_EQ(store.held_rows, live);

    KeySet added;
    std::vector<std::int64_t> expected;
    for (const auto& [t, key] : all_rows) {
      if (seen[key] == 1) {
        added.insert(key);
        expected.push_back(t);
      }
    }
    std::vector<Candidate> candidates = std::move(store.candidates);
    // Drained candidates hold no rows, but they are handed over as well, so the result must come
    // out right with them in the list.
    for (auto& c : store.drained) candidates.push_back(std::move(c));
    KeySet pending;
    auto out = members::materialize_candidates(std::move(candidates), {arrow::int64()},
                                               arrow::schema({arrow::field("k", arrow::int64())}),
                                               right_schema(), added, pending);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->rows_added->num_rows(), static_cast<std::int64_t>(expected.size()));
    const auto& tags = static_cast<const arrow::Int64Array&>(*out->rows_added->column(0));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tags.Value(i), expected[i]);
    EXPECT_TRUE(out->rows_added->schema()->Equals(*right_schema()));
  }
  EXPECT_GT(drained, 0u) << "no compaction ran";
}

TEST(ClassifyIndexed, AppliesTheRulesToRunsCountersAndFirstRows) {
  std::vector<KeyRowHash> entries;
  std::vector<std::uint64_t> counts;
  // Appends one left key's run: equal keys side by side, distinct row hashes, and the counter on
  // the first entry with zeros on the rest.
  const auto run = [&](u128 key, std::size_t length, std::uint64_t counter) {
    for (std::size_t i = 0; i < length; ++i) {
      entries.push_back({key, i});
      counts.push_back(i == 0 ? counter : 0);
    }
  };
  run(1, 1, 0);           // removed
  run(2, 1, 1);           // unchanged
  run(3, 1, 1 | kBit63);  // changed
  // The flag must be stripped before the count is reported: 2 | kBit63 on a run of length 1
  // becomes the pair (1, 2).
  run(4, 1, 2 | kBit63);  // duplicate (1, 2)
  run(5, 1, 2);           // duplicate (1, 2)
  run(6, 3, 0);           // duplicate (3, 0)
  run(7, 2, 1);           // duplicate (2, 1)
  run(8, 1000, 5);        // duplicate (1000, 5)
  run(9, 1, 1 | kBit63);  // changed
  MatchCounters counters(entries.size());
  for (std::size_t i = 0; i < counts.size(); ++i) counters[i] = counts[i];
  // These keys have no left run, so the count alone decides: 20 was seen once and is added, 21 was
  // seen three times and becomes the duplicate (0, 3).
  FirstRowMap first_rows{{20, FirstRow{5, 1}}, {21, FirstRow{3, 3}}};
  auto classified =
      classify_indexed(std::move(entries), std::move(counters), std::move(first_rows));
  ASSERT_TRUE(classified.ok());
  EXPECT_EQ(classified->changed, (std::vector<u128>{3, 9}));
  EXPECT_EQ(classified->removed, KeySet{1});
  EXPECT_EQ(classified->added, KeySet{20});
  EXPECT_EQ(classified->duplicates,
            (DuplicateMap{
                {4, {1, 2}}, {5, {1, 2}}, {6, {3, 0}}, {7, {2, 1}}, {8, {1000, 5}}, {21, {0, 3}}}));
  // A partition with neither left entries nor first rows must succeed with empty results, not
  // fail.
  auto empty = classify_indexed({}, MatchCounters(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->changed.empty() && empty->added.empty() && empty->removed.empty() &&
              empty->duplicates.empty());
}

}  // namespace
}  // namespace telva_arrow::key_pass
