#include "telva_arrow/key_index.hpp"

#include <algorithm>
#include <bit>

#include "telva_arrow/scoped_threads.hpp"
#include "telva_core/check.hpp"

namespace telva_arrow::row_diff {
namespace {

// The radix bucket of a key hash: its top `bits` bits.
inline std::size_t radix_bucket(u128 key_hash, std::uint32_t bits) noexcept {
  return bits == 0 ? 0 : static_cast<std::size_t>(key_hash >> (128 - bits));
}

KeyIndex::Partition index_partition(std::vector<KeyRowHash> entries) {
  KeyIndex::Partition part;
  std::sort(entries.begin(), entries.end(),
            [](const KeyRowHash& a, const KeyRowHash& b) { return a.key_hash < b.key_hash; });
  const std::size_t n = entries.size();
  part.bits = KeyIndex::radix_bits(n);
  const std::size_t buckets = std::size_t{1} << part.bits;
  part.offsets.assign(buckets + 1, 0);
  if (part.bits == 0) {
    part.offsets[1] = n;
  } else {
    for (const KeyRowHash& entry : entries)
      ++part.offsets[radix_bucket(entry.key_hash, part.bits) + 1];
    for (std::size_t b = 1; b <= buckets; ++b) part.offsets[b] += part.offsets[b - 1];
  }
  // Value-initialised: every counter starts at 0.
  part.counters = std::make_unique<std::atomic<std::uint64_t>[]>(n);
  part.entries = std::move(entries);
  return part;
}

}  // namespace

std::uint32_t KeyIndex::radix_bits(std::size_t entries) noexcept {
  const std::size_t eighths = entries / 8;
  return eighths == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(eighths) - 1);
}

TableResult<KeyIndex> KeyIndex::build(std::vector<std::vector<KeyRowHash>> buckets) {
  KeyIndex index;
  index.partitions_.resize(buckets.size());
  TELVA_RETURN_NOT_OK(pool::run_each(buckets.size(), [&](std::size_t p) -> TableStatus {
    index.partitions_[p] = index_partition(std::move(buckets[p]));
    return {};
  }));
  return index;
}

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
