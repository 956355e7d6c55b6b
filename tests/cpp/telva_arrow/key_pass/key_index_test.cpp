/*
 * Builds key indexes from per-partition lists of key and row hash pairs and checks their layout
 * and their lookups. A key's remainder by the partition count picks its partition, its top bits
 * pick a radix bucket in that partition's offset directory, and a search inside the bucket yields
 * the first entry with that key. The tests rebuild each of these steps independently, then compare
 * the single lookup with the batched one on hits, misses, repeated keys and keys that differ only
 * in their low bits.
 */
#include "telva_arrow/key_pass/key_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "telva_arrow/spool/routed.hpp"

namespace telva_arrow::key_pass {
namespace {

u128 random_u128(std::mt19937_64& rng) {
  return (u128{rng()} << 64) | rng();
}

TEST(KeyIndex, RadixWidth) {
  // The expected widths follow floor(log2(n / 8)), with 0 below 16 entries: 100 / 8 is 12, which
  // gives 3, and 1,000,000 / 8 is 125,000, between 2^16 and 2^17, which gives 16. From 16 entries
  // on, a radix bucket thus averages 8 to 16 entries.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 0}, {7, 0}, {8, 0}, {15, 0}, {16, 1}, {31, 1}, {32, 2}, {100, 3}, {1'000'000, 16}};
  for (const auto& [n, bits] : cases) EXPECT_EQ(KeyIndex::radix_bits(n), bits) << n;
}

// Every partition sorted, its directory exact, its counters zero, and every key found at the
// first entry of its run, for sizes on both sides of the radix steps and with repeated keys.
TEST(KeyIndex, BuildsSortedPartitionsWithExactDirectories) {
  std::mt19937_64 rng(5);
  const std::uint32_t partitions = 4;
  const std::size_t sizes[] = {0, 7, 16, 100, 1000};
  std::vector<std::vector<KeyRowHash>> buckets(partitions);
  std::vector<u128> keys;
  for (std::uint32_t p = 0; p < partitions; ++p) {
    // Partition p is filled to at least sizes[p + 1], so to 7, 16, 100 and 1000. A key pushed
    // three times can overshoot by two entries, so the checks below take n from the bucket itself.
    while (buckets[p].size() < sizes[p + 1]) {
      u128 k = random_u128(rng);
      // Rounding down to a multiple of 4 and adding p sets the remainder: 10 becomes 8, then 11
      // for p = 3. The sum cannot wrap, because 2^128 is itself a multiple of 4.
      k -= k % partitions;
      k += p;  // k mod P == p
      const int copies = rng() % 5 == 0 ? 3 : 1;
      for (int c = 0; c < copies; ++c) buckets[p].push_back({k, random_u128(rng)});
      keys.push_back(k);
    }
  }
  // The buckets are passed without a move because they are compared with the built partitions
  // further down.
  auto built = KeyIndex::build(buckets);
  ASSERT_TRUE(built.ok());
  const KeyIndex& index = *built;
  ASSERT_EQ(index.partition_count(), partitions);
  for (std::uint32_t p = 0; p < partitions; ++p) {
    const auto& part = index.partition(p);
    const std::size_t n = buckets[p].size();
    ASSERT_EQ(part.entries.size(), n);
    EXPECT_TRUE(std::is_sorted(part.entries.begin(), part.entries.end(),
                               [](auto& a, auto& b) { return a.key_hash < b.key_hash; }));
    EXPECT_EQ(part.bits, KeyIndex::radix_bits(n));
    ASSERT_EQ(part.offsets.size(), (std::size_t{1} << part.bits) + 1);
    EXPECT_EQ(part.offsets.front(), 0u);
    EXPECT_EQ(part.offsets.back(), n);
    for (std::size_t b = 0; b + 1 < part.offsets.size(); ++b) {
      for (std::size_t e = part.offsets[b]; e < part.offsets[b + 1]; ++e) {
        const u128 k = part.entries[e].key_hash;
        // With zero bits the shift would be by 128, which is undefined for a 128-bit value, so the
        // single bucket 0 is named directly.
        EXPECT_EQ(part.bits == 0 ? 0 : static_cast<std::size_t>(k >> (128 - part.bits)), b);
      }
    }
    for (std::size_t e = 0; e < n; ++e) EXPECT_EQ(part.counters[e].load(), 0u);
    // The same multiset of pairs went in.
    auto sorted_in = buckets[p];
    auto sorted_out = part.entries;
    // The index orders entries by key hash and leaves the order within a run of equal keys open.
    // Sorting both sides by the whole pair removes that freedom before they are compared.
    auto by_pair = [](auto& a, auto& b) {
      return a.key_hash != b.key_hash ? a.key_hash < b.key_hash : a.row_hash < b.row_hash;
    };
    std::sort(sorted_in.begin(), sorted_in.end(), by_pair);
    std::sort(sorted_out.begin(), sorted_out.end(), by_pair);
    EXPECT_EQ(sorted_in, sorted_out);
  }
  for (const u128 k : keys) {
    const std::uint32_t p = spool::KeyPartition(partitions)(k);
    const auto hit = index.find(p, k);
    ASSERT_TRUE(hit.has_value());
    const auto& entries = index.partition(p).entries;
    EXPECT_EQ(entries[*hit].key_hash, k);
    EXPECT_TRUE(*hit == 0 || entries[*hit - 1].key_hash != k) << "the first entry of the run";
  }
  // Misses: in the empty partition, and in partitions that hold other keys.
  for (int i = 0; i < 1000; ++i) {
    const u128 k = random_u128(rng);
    EXPECT_FALSE(index.find(spool::KeyPartition(partitions)(k), k).has_value());
  }
}

TEST(KeyIndex, EmptyPartitionsAndEmptyRadixBuckets) {
  // 16 entries all with the top bit clear: bits 1, and radix bucket 1 is empty.
  std::vector<KeyRowHash> low;
  for (int i = 0; i < 16; ++i) low.push_back({u128(i) * 1000, 0});
  auto built = KeyIndex::build({{}, low});
  ASSERT_TRUE(built.ok());
  const auto& empty = built->partition(0);
  EXPECT_EQ(empty.bits, 0u);
  // Zero radix bits still mean one bucket, so the directory has 2^0 + 1 = 2 offsets even without
  // entries.
  EXPECT_EQ(empty.offsets, (std::vector<std::size_t>{0, 0}));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(built->find(0, 0).has_value());
  const auto& part = built->partition(1);
  EXPECT_EQ(part.bits, 1u);
  // Bucket 0 spans [0, 16) and bucket 1 spans [16, 16): an empty bucket repeats the offset of its
  // neighbour.
  EXPECT_EQ(part.offsets, (std::vector<std::size_t>{0, 16, 16}));
  // This key has its top bit set, so the lookup goes to the empty bucket 1 and must miss without
  // reading entry 16, which is past the end.
  EXPECT_FALSE(built->find(1, u128{1} << 127).has_value());
  EXPECT_EQ(built->find(1, 5000), std::optional<std::size_t>(5));
}

TEST(KeyIndex, AMillionEntriesUseSixteenRadixBits) {
  std::mt19937_64 rng(6);
  std::vector<KeyRowHash> entries(1'000'000);
  for (auto& e : entries) e = {random_u128(rng), 0};
  // Taken before the vector is given away, since its contents may not be read after the move.
  const u128 probe = entries[123456].key_hash;
  auto built = KeyIndex::build({std::move(entries)});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->partition(0).bits, 16u);
  EXPECT_EQ(built->partition(0).offsets.size(), 65537u);
  const auto hit = built->find(0, probe);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(built->partition(0).entries[*hit].key_hash, probe);
}

// Keys that share their high 64 bits, a key repeated 5,000 times and uniformly spread keys: the
// sort orders them all, and the batched lookup agrees with the single one on hits and misses.
TEST(KeyIndex, SortsClusteredAndRepeatedKeysAndLooksThemUpInBatches) {
  std::mt19937_64 rng(7);
  const std::uint32_t partitions = 3;
  const spool::KeyPartition partition_of(partitions);
  std::vector<std::vector<KeyRowHash>> buckets(partitions);
  std::vector<u128> probes;
  const auto add = [&](u128 k) {
    buckets[partition_of(k)].push_back({k, rng()});
    probes.push_back(k);
  };
  // One high half for 3000 keys puts those of a partition into a single radix bucket, so the
  // directory does not separate them and the sort has to order them by their low halves.
  const u128 shared_high = u128{0x0123456789abcdefULL} << 64;
  for (int i = 0; i < 3000; ++i) add(shared_high | rng());
  for (int i = 0; i < 5000; ++i) add(u128{42} << 100);
  for (int i = 0; i < 20000; ++i) add(random_u128(rng));
  for (int i = 0; i < 5000; ++i) probes.push_back(random_u128(rng));  // misses
  probes.push_back(shared_high);                                      // a miss among the cluster
  auto built = KeyIndex::build(buckets);
  ASSERT_TRUE(built.ok());
  for (std::uint32_t p = 0; p < partitions; ++p) {
    const auto& entries = built->partition(p).entries;
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](auto& a, auto& b) { return a.key_hash < b.key_hash; }));
  }
  // Both outputs are sized to the probes beforehand: for probe i, the batched lookup fills in the
  // partition and the position within that partition, or kMiss.
  std::vector<std::uint32_t> parts(probes.size());
  std::vector<std::size_t> hits(probes.size());
  built->find_many(probes, parts, hits);
  std::size_t found = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(parts[i], partition_of(probes[i]));
    const auto single = built->find(parts[i], probes[i]);
    EXPECT_EQ(hits[i], single ? *single : KeyIndex::kMiss);
    found += single.has_value();
  }
  // 3000 clustered, 5000 repeated and 20,000 spread probes are hits, each repeat counting once
  // more; the other 5001 probes miss.
  EXPECT_EQ(found, 28000u);
}

// Keys that share their top 96 bits (and with them their search prefix) but differ below are
// found, and keys between them missed, exactly as a search over the whole key hashes would.
TEST(KeyIndex, KeysWithEqualSearchPrefixesAreToldApartByTheirWholeHash) {
  std::mt19937_64 rng(9);
  std::vector<KeyRowHash> entries;
  std::vector<u128> present;
  for (int group = 0; group < 200; ++group) {
    const u128 high = random_u128(rng) & ~((u128{1} << 32) - 1);
    // Low parts are multiples of 7, so two different keys of a group lie at least 7 apart and k +
    // 1 or k - 1 cannot hit a neighbour. For low = 0, k - 1 borrows from the high bits and leaves
    // the group altogether.
    for (std::uint64_t low = 0; low < 40; low += 1 + rng() % 3) {
      const u128 k = high | (low * 7);
      const int copies = rng() % 4 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c) entries.push_back({k, random_u128(rng)});
      present.push_back(k);
    }
  }
  std::vector<std::vector<KeyRowHash>> buckets{entries};
  auto built = KeyIndex::build(std::move(buckets));
  ASSERT_TRUE(built.ok());
  const auto& sorted = built->partition(0).entries;
  std::vector<u128> probes = present;
  for (const u128 k : present) {
    probes.push_back(k + 1);
    probes.push_back(k - 1);
  }
  std::vector<std::uint32_t> parts(probes.size());
  std::vector<std::size_t> hits(probes.size());
  built->find_many(probes, parts, hits);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // A plain binary search over the whole sorted partition serves as the reference. Its lower
    // bound is the first entry of a run, the same position that both lookups have to return.
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), probes[i],
                                        [](const KeyRowHash& e, u128 k) { return e.key_hash < k; });
    const bool held = first != sorted.end() && first->key_hash == probes[i];
    const std::size_t expected =
        held ? static_cast<std::size_t>(first - sorted.begin()) : KeyIndex::kMiss;
    EXPECT_EQ(hits[i], expected) << i;
    const auto single = built->find(0, probes[i]);
    EXPECT_EQ(single.value_or(KeyIndex::kMiss), expected) << i;
  }
}

}  // namespace
}  // namespace telva_arrow::key_pass
