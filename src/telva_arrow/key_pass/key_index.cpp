#include "telva_arrow/key_pass/key_index.hpp"

#include <algorithm>
#include <bit>

#include "telva_arrow/common/mapped_array.hpp"
#include "telva_arrow/key_pass/key_sort.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace {

// The radix bucket of a key hash: its top `bits` bits.
inline std::size_t radix_bucket(u128 key_hash, std::uint32_t bits) noexcept {
  return bits == 0 ? 0 : static_cast<std::size_t>(key_hash >> (128 - bits));
}

// Sorts the entries by key hash and fills the radix directory.
KeyIndex::Partition index_partition(std::vector<KeyRowHash> entries) {
  KeyIndex::Partition part;
  const std::size_t n = entries.size();
  sort_by_key_hash(entries.data(), entries.data() + n);
  part.bits = KeyIndex::radix_bits(n);
  const std::size_t buckets = std::size_t{1} << part.bits;
  part.offsets.assign(buckets + 1, 0);
  for (const KeyRowHash& entry : entries)
    ++part.offsets[radix_bucket(entry.key_hash, part.bits) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) part.offsets[b] += part.offsets[b - 1];
  std::uint32_t* prefixes = part.prefixes.extend(n);
  for (std::size_t i = 0; i < n; ++i) {
    prefixes[i] = KeyIndex::search_prefix(entries[i].key_hash, part.bits);
  }
  part.counters = MatchCounters(n);
  part.entries = std::move(entries);
  return part;
}

// The first entry of part.entries[first, last) whose key hash is not below `key`, searched in
// the prefixes; `last` when there is none. Entries are read only while their prefix equals the
// key's.
inline std::size_t lower_bound_in(const KeyIndex::Partition& part, std::size_t first,
                                  std::size_t last, u128 key) noexcept {
  const std::uint32_t prefix = KeyIndex::search_prefix(key, part.bits);
  const std::uint32_t* prefixes = part.prefixes.data();
  std::size_t i = static_cast<std::size_t>(
      std::lower_bound(prefixes + first, prefixes + last, prefix) - prefixes);
  while (i < last && prefixes[i] == prefix && part.entries[i].key_hash < key) ++i;
  return i;
}

}  // namespace

std::uint32_t KeyIndex::radix_bits(std::size_t entries) noexcept {
  const std::size_t eighths = entries / 8;
  return eighths == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(eighths) - 1);
}

TableResult<KeyIndex> KeyIndex::build(std::vector<std::vector<KeyRowHash>> buckets) {
  TELVA_CHECK(!buckets.empty(), "a key index has at least one partition");
  KeyIndex index(static_cast<std::uint32_t>(buckets.size()));
  index.partitions_.resize(buckets.size());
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
  // every key's directory entry is fetched, then every key's radix bucket of prefixes, then the
  // prefixes are searched and the one entry (with its counter) a hit needs is fetched, then the
  // entries are compared.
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
      first[j] = part.offsets[b];
      last[j] = part.offsets[b + 1];
      const std::uint32_t* prefixes = part.prefixes.data();
      __builtin_prefetch(prefixes + first[j]);
      __builtin_prefetch(prefixes + last[j] - (last[j] > first[j] ? 1 : 0));
    }
    for (std::size_t j = 0; j < m; ++j) {
      const Partition& part = partitions_[partitions[base + j]];
      const std::uint32_t prefix = search_prefix(keys[base + j], part.bits);
      const std::uint32_t* prefixes = part.prefixes.data();
      const std::size_t at = static_cast<std::size_t>(
          std::lower_bound(prefixes + first[j], prefixes + last[j], prefix) - prefixes);
      first[j] = at;
      if (at < last[j] && prefixes[at] == prefix) {
        // The entry and its counter, which the caller reads next.
        __builtin_prefetch(part.entries.data() + at);
        __builtin_prefetch(part.counters.data() + at);
      } else {
        last[j] = at;  // no entry has the key's prefix: a miss without reading any
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const u128 key = keys[base + j];
      const Partition& part = partitions_[partitions[base + j]];
      std::size_t at = first[j];
      const std::uint32_t prefix = search_prefix(key, part.bits);
      while (at < last[j] && part.prefixes[at] == prefix && part.entries[at].key_hash < key) ++at;
      hits[base + j] = at < last[j] && part.entries[at].key_hash == key ? at : kMiss;
    }
  }
}

std::optional<std::size_t> KeyIndex::find(std::uint32_t p, u128 key_hash) const noexcept {
  const Partition& part = partitions_[p];
  const std::size_t b = radix_bucket(key_hash, part.bits);
  const std::size_t last = part.offsets[b + 1];
  const std::size_t at = lower_bound_in(part, part.offsets[b], last, key_hash);
  if (at == last || part.entries[at].key_hash != key_hash) return std::nullopt;
  return at;
}

}  // namespace telva_arrow::key_pass
