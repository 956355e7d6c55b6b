// The left side's key index on the partitioned path: per hash partition, the left (key hash, row
// hash) pairs sorted by key hash, a radix directory over the top bits of the key hash, and one
// atomic match counter per entry, which the right pass updates and the classification reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/mapped_array.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/key_pass/parallel_hashing.hpp"
#include "telva_arrow/key_pass/run_records.hpp"
#include "telva_arrow/spool/routed.hpp"

namespace telva_arrow::key_pass {

// One counter per entry; only the first entry of each run of equal key hashes is used. Its low 63
// bits count the right rows of that key; `kRowDiffers` is set when the left key is unique and a
// right row of it had another row hash.
//
// Plain words on fresh anonymous pages, updated through atomic references: they start at 0 without
// being written, so the build touches none of them, and the right pass's workers fault them in
// where they count, on huge pages, rather than one thread zeroing them all on small ones.
class MatchCounters {
  static_assert(alignof(std::uint64_t) >= std::atomic_ref<std::uint64_t>::required_alignment,
                "counters are updated in place through atomic references");

 public:
  MatchCounters() noexcept = default;
  // `n` counters, all 0.
  explicit MatchCounters(std::size_t n) : values_(common::MappedArray<std::uint64_t>::zeroed(n)) {}

  std::size_t size() const noexcept { return values_.size(); }
  std::atomic_ref<std::uint64_t> operator[](std::size_t i) const noexcept {
    return std::atomic_ref<std::uint64_t>(values_[i]);
  }
  // For prefetching.
  const std::uint64_t* data() const noexcept { return values_.data(); }

 private:
  common::MappedArray<std::uint64_t> values_;
};

class KeyIndex {
 public:
  static constexpr std::uint64_t kRowDiffers = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kCountMask = kRowDiffers - 1;
  // `find_many`'s hit for a key the left side does not hold.
  static constexpr std::size_t kMiss = static_cast<std::size_t>(-1);

  struct Partition {
    // Sorted by key hash ascending; equal key hashes adjacent in an unspecified order.
    std::vector<KeyRowHash> entries;
    // Radix width: 0 when fewer than 8 entries, else floor(log2(floor(n / 8))).
    std::uint32_t bits = 0;
    // 2^bits + 1 positions: radix bucket b holds entries offsets[b] .. offsets[b + 1].
    std::vector<std::size_t> offsets;
    // Per entry, the 32 key-hash bits below the radix bits (`search_prefix`). A lookup searches
    // these, a cache line or two per radix bucket, and reads the 32-byte entries only where the
    // prefix matches: one entry for a hit, none for most misses.
    common::MappedArray<std::uint32_t> prefixes;
    // One per entry, all 0 after the build.
    MatchCounters counters;
  };

  // The radix width of a partition of n entries.
  static std::uint32_t radix_bits(std::size_t entries) noexcept;

  // The 32 bits of a key hash just below its top `bits` bits. Within one radix bucket they order
  // entries as their key hashes do (equal prefixes aside).
  static std::uint32_t search_prefix(u128 key_hash, std::uint32_t bits) noexcept {
    return static_cast<std::uint32_t>(key_hash >> (96 - bits));
  }

  // Sorts each bucket and builds its directory on a thread of its own (one per bucket, empty ones
  // included; at least one bucket). The buckets are moved in. Fails only with `WorkerPanic`.
  static TableResult<KeyIndex> build(std::vector<std::vector<KeyRowHash>> buckets);

  std::uint32_t partition_count() const noexcept {
    return static_cast<std::uint32_t>(partitions_.size());
  }
  const Partition& partition(std::uint32_t p) const noexcept { return partitions_[p]; }

  // The position, in partition p = k mod P, of the first entry whose key hash is k; nothing when
  // the left side does not hold k. The search covers one radix bucket only.
  std::optional<std::size_t> find(std::uint32_t p, u128 key_hash) const noexcept;

  // `find` for many keys at once, their memory accesses interleaved: for each keys[i], its
  // partition (k mod P) into partitions[i] and the first entry of its run, or kMiss, into
  // hits[i]. Both spans hold at least as many elements as `keys`.
  void find_many(std::span<const u128> keys, std::span<std::uint32_t> partitions,
                 std::span<std::size_t> hits) const noexcept;

  // The partition of a key hash in this index.
  std::uint32_t partition_of(u128 key_hash) const noexcept { return partition_of_(key_hash); }

  // The counter of an entry of partition p.
  std::atomic_ref<std::uint64_t> counter(std::uint32_t p, std::size_t entry) const noexcept {
    return partitions_[p].counters[entry];
  }

  // Hands the partitions over (for the classification), leaving the index empty.
  std::vector<Partition> take_partitions() && { return std::move(partitions_); }

 private:
  explicit KeyIndex(std::uint32_t partitions) : partition_of_(partitions) {}

  spool::KeyPartition partition_of_;
  std::vector<Partition> partitions_;
};

}  // namespace telva_arrow::key_pass
