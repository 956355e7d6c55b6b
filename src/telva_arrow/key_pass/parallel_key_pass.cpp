/*
 * Carries one diff's key hashes through a left pass, an index, a right pass and a per-partition
 * classification. The order is fixed: the index is built from the finished left buckets, the right
 * workers count into it, and only after they are joined are its partitions taken apart. Left
 * entries reach the classifier through the index, while the right side reaches it only as counters
 * and first-row maps. A failing stage returns its error at once, and no partial result leaves the
 * function.
 */
#include "telva_arrow/key_pass/parallel_key_pass.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <utility>

#include "telva_arrow/key_pass/parallel_hashing.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/partition_spill.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::key_pass {
namespace {

// The end of the run of entries equal to entries[s].key_hash: an exponential then binary search,
// so a unique key costs one comparison and a run of l entries O(log l).
std::size_t run_end(const std::vector<KeyRowHash>& entries, std::size_t s) {
  const u128 key = entries[s].key_hash;
  const std::size_t n = entries.size();
  // Example: a run of 6 at s = 0 with n = 10 moves low to 1, then 3; the probe at 7 fails, so high
  // = 7, and halving tries 5 (equal) and 6 (not), giving 6.
  std::size_t step = 1;
  std::size_t low = s;  // entries[low] == key
  while (low + step < n && entries[low + step].key_hash == key) {
    low += step;
    step *= 2;
  }
  std::size_t high = std::min(n, low + step);  // entries[high] != key, or high == n
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    (entries[mid].key_hash == key ? low : high) = mid;
  }
  return high;
}

}  // namespace

// Walks the entries one run of equal key hashes at a time, so they must be sorted. A key held once
// on each side with equal row hashes enters no list.
TableResult<Classified> classify_indexed(std::vector<KeyRowHash> entries, MatchCounters counters,
                                         FirstRowMap first_rows) {
  Classified out;
  const std::size_t n = entries.size();
  TELVA_CHECK(counters.size() >= n, "a counter for every entry");
  for (std::size_t s = 0; s < n;) {
    const std::size_t end = run_end(entries, s);
    const std::uint64_t left = end - s;
    // Only the counter at the start of the run is read, so the right pass must count a key's
    // matches there. Relaxed order suffices because its workers have already been joined.
    const std::uint64_t c = counters[s].load(std::memory_order_relaxed);
    const std::uint64_t right = c & KeyIndex::kCountMask;
    const u128 key = entries[s].key_hash;
    // Nonzero when either side holds the key more than once: any count above 1 has a bit beyond
    // bit 0. With left = 1 and one differing right row the mask clears everything; left = 2 with
    // no right row leaves bit 1 and gives {2, 0}.
    if (((c | left) & ~(KeyIndex::kRowDiffers | 1)) != 0) {
      out.duplicates.emplace(key, DuplicateCounts{left, right});
    } else if (right == 0) {
      out.removed.insert(key);
    } else if ((c & KeyIndex::kRowDiffers) != 0) {
      out.changed.push_back(key);
    }
    s = end;
  }
  // The right pass made entries only for keys the left index lacks.
  for (const auto& [key, first] : first_rows) {
    if (first.count <= 1) {
      out.added.insert(key);
    } else {
      out.duplicates.emplace(key, DuplicateCounts{0, first.count});
    }
  }
  return out;
}

TableResult<PartitionedKeys> hash_parallel(PeekedSide left, std::optional<PeekedSide> right,
                                           const TableInput& right_input,
                                           const plan::DiffPlan& plan) {
  const std::uint32_t partitions = partition_count(plan.threads());
  const hashing::SideColumns& right_columns = plan.columns(Side::Right);
  // The hashing workers call the visitor for every batch, so the left pass needs one that does
  // nothing.
  const BatchVisitor no_visit = [](std::uint64_t, const std::shared_ptr<arrow::RecordBatch>&,
                                   std::span<const hashing::RowTriple>) -> TableStatus {
    return {};
  };

  // Left pass and key index.
  TELVA_ASSIGN_OR_RETURN(HashedSide left_side,
                         hash_side_parallel(std::move(left.prefix), std::move(left.reader),
                                            Side::Left, plan, partitions, no_visit, true));
  TELVA_ASSIGN_OR_RETURN(KeyIndex index, KeyIndex::build(std::move(left_side.buckets)));

  // The right source.
  std::vector<std::shared_ptr<arrow::RecordBatch>> right_prefix;
  std::unique_ptr<arrow::RecordBatchReader> right_reader;
  // A read-ahead right side resumes after its prefix; a freshly opened one starts with an empty
  // prefix. Either way row numbering begins at 0.
  if (right) {
    right_prefix = std::move(right->prefix);
    right_reader = std::move(right->reader);
    right.reset();
  } else {
    TELVA_ASSIGN_OR_RETURN(right_reader, right_input.open());
  }

  // The fusion and the right pass.
  const std::shared_ptr<arrow::Schema>& right_schema = plan.right_schema();
  std::shared_ptr<arrow::Schema> spill =
      spool::spill_schema(right_schema->fields(), right_columns.value_positions);
  TELVA_ASSIGN_OR_RETURN(spool::SpillSink sink, spool::SpillSink::open(partitions, spill));
  // The sink and the index must have the same partition count, which the constructor checks.
  RightFuse fuse(std::move(sink), index, right_columns.key_positions, right_columns.value_positions,
                 std::move(spill));
  const BatchVisitor visit = [&fuse](std::uint64_t first_row,
                                     const std::shared_ptr<arrow::RecordBatch>& batch,
                                     std::span<const hashing::RowTriple> triples) {
    return fuse.visit(first_row, batch, triples);
  };
  // Nothing is collected here, so the buckets stay empty and only the null keys of right_side are
  // used; the other results gather in fuse and in the index counters.
  TELVA_ASSIGN_OR_RETURN(HashedSide right_side,
                         hash_side_parallel(std::move(right_prefix), std::move(right_reader),
                                            Side::Right, plan, partitions, visit, false));

  // The capture.
  auto capture = std::make_unique<RightCapture>();
  {
    CandidateStore store = fuse.take_store();
    capture->candidates = std::move(store.candidates);
    // Drained candidates have no live rows left, but their keys and positions still serve the
    // duplicate capture.
    for (Candidate& drained : store.drained) capture->candidates.push_back(std::move(drained));
  }
  TELVA_ASSIGN_OR_RETURN(capture->spill, fuse.finish_spill());
  std::vector<FirstRowMap> first_rows = fuse.take_first_rows();

  PartitionedKeys result;
  result.keys.null_keys = std::move(left_side.null_keys);
  // A null key found on both sides is kept once.
  result.keys.null_keys.merge(right_side.null_keys);

  // Classification, one thread per partition; each owns its partition's entries, counters and
  // first-row map, moved in after every right-pass worker was joined.
  std::vector<KeyIndex::Partition> parts = std::move(index).take_partitions();
  std::vector<Classified> classified(partitions);
  TELVA_RETURN_NOT_OK(pool::run_each(partitions, [&](std::size_t p) -> TableStatus {
    KeyIndex::Partition& part = parts[p];
    // Classification needs only the entries, the counters and the first-row map.
    part.offsets = {};
    part.prefixes = {};
    TELVA_ASSIGN_OR_RETURN(classified[p],
                           classify_indexed(std::move(part.entries), std::move(part.counters),
                                            std::move(first_rows[p])));
    return {};
  }));

  // Merge in partition order; each key lives in exactly one partition.
  Classified& merged = result.keys.classified;
  for (Classified& part : classified) {
    // Changed keys are appended without a duplicate check, which relies on no key appearing in two
    // partitions.
    merged.changed.insert(merged.changed.end(), part.changed.begin(), part.changed.end());
    merged.added.merge(part.added);
    merged.removed.merge(part.removed);
    merged.duplicates.merge(part.duplicates);
    // Each part is emptied once merged, before the next is taken.
    part = Classified{};
  }
  result.capture = std::move(*capture);
  return result;
}

}  // namespace telva_arrow::key_pass
