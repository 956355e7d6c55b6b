/*
 * Builds a partitioned index of key hashes and looks keys up in it. Each partition is sorted by
 * hash and has a directory of where each bucket of equal leading bits starts, so a lookup goes
 * from hash to partition to bucket and ends in a binary search within that bucket. A hit is a
 * position among its partition's entries, so it has a meaning only together with the partition
 * number.
 */
#include "telva_arrow/key_index.hpp"

#include <algorithm>
#include <bit>

#include "telva_arrow/key_sort.hpp"
#include "telva_arrow/scoped_threads.hpp"
#include "telva_core/check.hpp"

namespace telva_arrow::row_diff {
namespace {

// The radix bucket of a key hash: its top `bits` bits.
inline std::size_t radix_bucket(u128 key_hash, std::uint32_t bits) noexcept {
  // Shifting a 128-bit value by 128 is undefined, so 0 bits is a case of its own. With 3 bits, a
  // hash that starts with 101 goes to bucket 5.
  return bits == 0 ? 0 : static_cast<std::size_t>(key_hash >> (128 - bits));
}

// Sorts the entries by key hash and fills the radix directory.
KeyIndex::Partition index_partition(std::vector<KeyRowHash> entries) {
  KeyIndex::Partition part;
  const std::size_t n = entries.size();
  // Order by the whole hash is also order by its top bits, so each bucket is one unbroken range of
  // entries.
  sort_by_key_hash(entries.data(), entries.data() + n);
  part.bits = KeyIndex::radix_bits(n);
  const std::size_t buckets = std::size_t{1} << part.bits;
  part.offsets.assign(buckets + 1, 0);
  // Counts go one place up, so that the running sum leaves each bucket's start at its own index:
  // counts 2, 0, 3, 1 become 0, 2, 2, 5, 6, and an empty bucket has equal bounds.
  for (const KeyRowHash& entry : entries)
    ++part.offsets[radix_bucket(entry.key_hash, part.bits) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) part.offsets[b] += part.offsets[b - 1];
  // Value-initialised: every counter starts at 0.
  part.counters = std::make_unique<std::atomic<std::uint64_t>[]>(n);
  part.entries = std::move(entries);
  return part;
}

}  // namespace

std::uint32_t KeyIndex::radix_bits(std::size_t entries) noexcept {
  // Picks the most bits that leave at least 8 entries a bucket on average: 100 entries make 12
  // eighths, so 3 bits and 8 buckets. Fewer than 16 entries share one bucket.
  const std::size_t eighths = entries / 8;
  return eighths == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(eighths) - 1);
}

TableResult<KeyIndex> KeyIndex::build(std::vector<std::vector<KeyRowHash>> buckets) {
  TELVA_CHECK(!buckets.empty(), "a key index has at least one partition");
  KeyIndex index(static_cast<std::uint32_t>(buckets.size()));
  index.partitions_.resize(buckets.size());
  // The partitions are sized beforehand and each task fills only its own, so no lock is needed.
  // `buckets[p]` must hold the hashes that `partition_of_` maps to p, as `find_many` looks nowhere
  // else.
  TELVA_RETURN_NOT_OK(pool::run_each(buckets.size(), [&](std::size_t p) -> TableStatus {
    index.partitions_[p] = index_partition(std::move(buckets[p]));
    return {};
  }));
  return index;
}

void KeyIndex::find_many(std::span<const u128> keys, std::span<std::uint32_t> partitions,
                         std::span<std::size_t> hits) const noexcept {
  TELVA_DCHECK(partitions.size() >= keys.size() && hits.size() >= keys.size(),
               "one partition and one hit per key");
  // A group of lookups advances stage by stage, so the cache misses of its keys overlap: first
  // every key's directory entry is fetched, then the start of every key's radix bucket, then
  // each bucket is searched.
  constexpr std::size_t kGroup = 16;
  std::size_t first[kGroup];
  std::size_t last[kGroup];
  for (std::size_t base = 0; base < keys.size(); base += kGroup) {
    const std::size_t m = std::min(kGroup, keys.size() - base);
    for (std::size_t j = 0; j < m; ++j) {
      const u128 key = keys[base + j];
      const std::uint32_t p = partition_of_(key);
      partitions[base + j] = p;
      first[j] = radix_bucket(key, partitions_[p].bits);
      __builtin_prefetch(partitions_[p].offsets.data() + first[j]);
    }
    for (std::size_t j = 0; j < m; ++j) {
      const Partition& part = partitions_[partitions[base + j]];
      const std::size_t b = first[j];
      // `first` held the bucket number up to here and holds an entry position from now on, so `b`
      // had to be read before.
      first[j] = part.offsets[b];
      last[j] = part.offsets[b + 1];
      const KeyRowHash* entries = part.entries.data();
      __builtin_prefetch(entries + first[j]);
      // The middle entry is the one the binary search compares first.
      __builtin_prefetch(entries + first[j] + (last[j] - first[j]) / 2);
    }
    for (std::size_t j = 0; j < m; ++j) {
      const u128 key = keys[base + j];
      const auto& entries = partitions_[partitions[base + j]].entries;
      const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(first[j]);
      const auto end = entries.begin() + static_cast<std::ptrdiff_t>(last[j]);
      const auto hit = std::lower_bound(begin, end, key,
                                        [](const KeyRowHash& e, u128 k) { return e.key_hash < k; });
      // The search may also stop at a greater hash or at the bucket's end, and both are misses.
      // Among equal hashes it finds the first.
      hits[base + j] = hit != end && hit->key_hash == key
                           ? static_cast<std::size_t>(hit - entries.begin())
                           : kMiss;
    }
  }
}

// Makes the same search for one key whose partition the caller already knows; `p` must be below
// the number of partitions.
std::optional<std::size_t> KeyIndex::find(std::uint32_t p, u128 key_hash) const noexcept {
  const Partition& part = partitions_[p];
  const std::size_t b = radix_bucket(key_hash, part.bits);
  const auto first = part.entries.begin() + static_cast<std::ptrdiff_t>(part.offsets[b]);
  const auto last = part.entries.begin() + static_cast<std::ptrdiff_t>(part.offsets[b + 1]);
  const auto hit = std::lower_bound(first, last, key_hash,
                                    [](const KeyRowHash& e, u128 k) { return e.key_hash < k; });
  if (hit == last || hit->key_hash != key_hash) return std::nullopt;
  return static_cast<std::size_t>(hit - part.entries.begin());
}

}  // namespace telva_arrow::row_diff
