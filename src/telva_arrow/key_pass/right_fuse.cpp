#include "telva_arrow/key_pass/right_fuse.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <numeric>
#include <utility>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace {

// A right row that matched a uniquely held left key with another row hash.
struct Differing {
  std::uint32_t partition;
  std::size_t entry;
  std::uint64_t row;
};

// Buffers sized to a batch, one set per right-pass thread, kept across the batches it visits so
// that their pages are faulted in once per thread rather than once per batch.
struct VisitScratch {
  std::vector<u128> keys;
  std::vector<std::uint32_t> parts;
  std::vector<std::size_t> hits;
  std::vector<Differing> differing;
  std::vector<std::vector<std::uint64_t>> misses;
  std::vector<std::uint32_t> selected;
  std::vector<std::uint64_t> captured;
};

thread_local VisitScratch visit_scratch;

TableResult<std::shared_ptr<arrow::RecordBatch>> select_rows(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<bool>& mask) {
  TELVA_ASSIGN_OR_RETURN(const auto mask_values, common::mask_array(mask));
  return common::filter_batch(batch, *mask_values);
}

}  // namespace

RightFuse::RightFuse(spool::SpillSink sink, const KeyIndex& index,
                     std::vector<std::size_t> capture_columns,
                     std::vector<std::size_t> value_columns,
                     std::shared_ptr<arrow::Schema> spill_schema)
    : sink_(std::move(sink)),
      first_rows_(index.partition_count()),
      index_(index),
      partition_of_(index.partition_count()),
      capture_columns_(std::move(capture_columns)),
      value_columns_(std::move(value_columns)),
      spill_schema_(std::move(spill_schema)) {
  TELVA_CHECK(sink_.partition_count() == index.partition_count(),
              "the spill and the key index have the same partitions");
}

TableStatus RightFuse::visit(std::uint64_t first_row,
                             const std::shared_ptr<arrow::RecordBatch>& batch,
                             std::span<const hashing::RowTriple> triples) {
  const std::size_t n = triples.size();
  TELVA_CHECK(n == static_cast<std::size_t>(batch->num_rows()), "one triple per right row");
  const std::uint32_t partitions = index_.partition_count();

  // Match, lock-free: the counters change only atomically.
  VisitScratch& scratch = visit_scratch;
  std::vector<u128>& keys = scratch.keys;
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = triples[i].key_hash;
  std::vector<std::uint32_t>& parts = scratch.parts;
  parts.resize(n);
  std::vector<std::size_t>& hits = scratch.hits;
  hits.resize(n);
  std::vector<Differing>& differing = scratch.differing;
  differing.clear();
  std::vector<std::vector<std::uint64_t>>& misses = scratch.misses;
  misses.resize(partitions);
  for (std::vector<std::uint64_t>& list : misses) list.clear();
  // Rows go in chunks: the chunk's lookups, then a prefetch of its hit counters, then the
  // updates, so that the cache misses of neighbouring rows overlap.
  constexpr std::size_t kChunk = 32;
  for (std::size_t begin = 0; begin < n; begin += kChunk) {
    const std::size_t end = std::min(n, begin + kChunk);
    const std::size_t m = end - begin;
    index_.find_many(std::span(keys).subspan(begin, m), std::span(parts).subspan(begin, m),
                     std::span(hits).subspan(begin, m));
    for (std::size_t i = begin; i < end; ++i) {
      if (hits[i] != KeyIndex::kMiss) {
        __builtin_prefetch(index_.partition(parts[i]).counters.data() + hits[i], 1);
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t p = parts[i];
      const std::size_t hit = hits[i];
      if (hit == KeyIndex::kMiss) {
        misses[p].push_back(i);
        continue;
      }
      const KeyIndex::Partition& part = index_.partition(p);
      const std::atomic_ref<std::uint64_t> counter = part.counters[hit];
      counter.fetch_add(1, std::memory_order_relaxed);
      const std::size_t next = hit + 1;
      if (next < part.entries.size() && part.entries[next].key_hash == keys[i]) continue;  // dup
      if (triples[i].row_hash != part.entries[hit].row_hash) {
        counter.fetch_or(KeyIndex::kRowDiffers, std::memory_order_relaxed);
        differing.push_back(Differing{p, hit, i});
      }
    }
  }

  // Spill decision, after every row of the batch is counted: a row is selected when it is the
  // only right row of its key as far as this batch can tell. Two rows of one key in this batch
  // exclude each other; across batches at most one row of a key is selected, and such a key ends
  // duplicated, its spilled row never read. Batches too large for the routing fail before the
  // spill, below.
  std::vector<std::uint32_t>& selected = scratch.selected;
  selected.clear();
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    for (const Differing& d : differing) {
      const std::uint64_t c =
          index_.partition(d.partition).counters[d.entry].load(std::memory_order_relaxed);
      if ((c & KeyIndex::kCountMask) == 1) selected.push_back(static_cast<std::uint32_t>(d.row));
    }
    std::sort(selected.begin(), selected.end());
  }

  // First rows of the keys absent from the left, one partition lock at a time.
  std::vector<std::uint64_t>& captured = scratch.captured;
  captured.clear();
  std::uint64_t stale = 0;
  for (std::uint32_t p = 0; p < partitions; ++p) {
    if (misses[p].empty()) continue;
    std::lock_guard lock(first_rows_[p].mutex);
    FirstRowMap& map = first_rows_[p].map;
    for (const std::uint64_t i : misses[p]) {
      const std::uint64_t global = first_row + i;
      auto [it, inserted] = map.try_emplace(triples[i].key_hash, FirstRow{global, 1});
      if (inserted) {
        captured.push_back(i);
        continue;
      }
      FirstRow& seen = it->second;
      // The row captured when the key was first seen is no longer live.
      if (++seen.count == 2) ++stale;
      if (global < seen.row) {
        // Captured for the duplicate capture only; a key seen twice has no live row.
        seen.row = global;
        captured.push_back(i);
        ++stale;
      }
    }
  }

  // The batch's candidate, or just the stale rows.
  if (captured.empty()) {
    if (stale > 0) {
      std::lock_guard lock(store_mutex_);
      TELVA_RETURN_NOT_OK(compact_if_stale(store_, stale));
    }
  } else {
    std::sort(captured.begin(), captured.end());
    const std::size_t k = captured.size();
    std::vector<bool> mask(n, false);
    Candidate candidate;
    candidate.first_row = first_row;
    candidate.positions = captured;
    candidate.keys.reserve(k);
    for (const std::uint64_t i : captured) {
      mask[i] = true;
      candidate.keys.push_back(triples[i].key_hash);
    }
    TELVA_ASSIGN_OR_RETURN(candidate.live, select_rows(batch, mask));
    // A small capture must not keep the whole input batch alive.
    if (2 * k <= n) {
      TELVA_ASSIGN_OR_RETURN(candidate.live, common::unshared_batch(candidate.live));
    }
    std::vector<int> key_columns;
    for (const std::size_t c : capture_columns_) {
      key_columns.push_back(c > INT_MAX ? -1 : static_cast<int>(c));
    }
    TELVA_ASSIGN_OR_RETURN(candidate.projected,
                           from_arrow(candidate.live->SelectColumns(key_columns)));
    candidate.rows.resize(k);
    std::iota(candidate.rows.begin(), candidate.rows.end(), std::uint64_t{0});
    std::lock_guard lock(store_mutex_);
    store_.held_rows += k;
    store_.candidates.push_back(std::move(candidate));
    TELVA_RETURN_NOT_OK(compact_if_stale(store_, stale));
  }

  // The routing below keeps batch row indices as u32.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return telva_base::fail(TableDiffError::too_many_changed_rows(n));
  }

  // Spill the selected rows by partition.
  if (selected.empty()) return {};
  return spill_selected(batch, keys, selected);
}

TableStatus RightFuse::spill_selected(const std::shared_ptr<arrow::RecordBatch>& batch,
                                      std::span<const u128> key_hashes,
                                      const std::vector<std::uint32_t>& selected) {
  spool::Routed routed = spool::Routed::route(key_hashes, selected, index_.partition_count());
  TELVA_RETURN_NOT_OK(routed.take_values(*batch, value_columns_, spill_schema_));
  return sink_.write(routed);
}

bool RightFuse::is_live(const Candidate& candidate, std::size_t idx) {
  const u128 key = candidate.keys[idx];
  LockedFirstRows& shard = first_rows_[partition_of_(key)];
  std::lock_guard lock(shard.mutex);
  const auto it = shard.map.find(key);
  return it != shard.map.end() && it->second.count == 1 &&
         it->second.row == candidate.first_row + candidate.positions[idx];
}

TableStatus RightFuse::compact_if_stale(CandidateStore& store, std::uint64_t newly_stale) {
  store.stale_rows += newly_stale;
  if (2 * store.stale_rows <= store.held_rows) return {};
  std::vector<Candidate> pending = std::move(store.candidates);
  store.candidates.clear();
  std::uint64_t live_rows = 0;
  for (Candidate& candidate : pending) {
    const std::size_t before = candidate.rows.size();
    std::vector<bool> keep(before);
    std::vector<std::uint64_t> kept;
    for (std::size_t j = 0; j < before; ++j) {
      keep[j] = is_live(candidate, candidate.rows[j]);
      if (keep[j]) kept.push_back(candidate.rows[j]);
    }
    const std::size_t left = kept.size();
    if (left < before) {
      candidate.rows = std::move(kept);
      TELVA_ASSIGN_OR_RETURN(candidate.live, select_rows(candidate.live, keep));
      if (2 * left <= before) {
        TELVA_ASSIGN_OR_RETURN(candidate.live, common::unshared_batch(candidate.live));
      }
      // The key columns stay whole; copying them drops the buffers they still share with rows
      // no longer held.
      if (2 * left <= candidate.positions.size()) {
        TELVA_ASSIGN_OR_RETURN(candidate.projected, common::unshared_batch(candidate.projected));
      }
    }
    live_rows += left;
    (left == 0 ? store.drained : store.candidates).push_back(std::move(candidate));
  }
  store.held_rows = live_rows;
  store.stale_rows = 0;
  return {};
}

CandidateStore RightFuse::take_store() {
  std::lock_guard lock(store_mutex_);
  return std::exchange(store_, CandidateStore{});
}

std::vector<FirstRowMap> RightFuse::take_first_rows() {
  std::vector<FirstRowMap> maps;
  maps.reserve(first_rows_.size());
  for (LockedFirstRows& shard : first_rows_) {
    std::lock_guard lock(shard.mutex);
    maps.push_back(std::move(shard.map));
  }
  return maps;
}

TableResult<spool::SideSpill> RightFuse::finish_spill() {
  return std::move(sink_).finish();
}

}  // namespace telva_arrow::key_pass
