// The right-side fusion of the partitioned key pass: the visitor that the right hashing pass
// calls for every right batch while it is in memory, so that the right input is read only once.
//
// For each batch it
// - matches every row against the left `KeyIndex`, counting matches (and flagging a differing
//   row hash of a uniquely held left key) in the index's atomic counters, without any lock;
// - records, for every right key absent from the left, its row count and smallest global row
//   (`FirstRow`, per-partition maps), and captures the rows the members may need: the only row
//   of a key that may turn out added, the first row of a key that may turn out duplicated. The
//   captured rows of a batch become one `Candidate` in the `CandidateStore`;
// - spills the value columns of the rows that, as far as this batch can tell, are the only right
//   row of a changed key (exactly one row per changed key is spilled; a selected row of a key
//   that ends up duplicated is never read).
//
// Locks: each first-row map has its own mutex, the store one, the spill partitions theirs. A
// visit holds one first-row lock at a time and releases it before taking the store's. A
// compaction runs under the store's lock and takes first-row locks one row at a time. So the only
// nesting is store, then first-row map; never the reverse.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/key_index.hpp"
#include "telva_arrow/key_pass/right_capture.hpp"
#include "telva_arrow/spool/partition_spill.hpp"
#include "telva_arrow/spool/routed.hpp"

namespace telva_arrow::key_pass {

// One right key absent from the left index.
struct FirstRow {
  // The smallest global row index seen with the key; never increases.
  std::uint64_t row = 0;
  // The right rows seen with the key, at least 1; never decreases.
  std::uint64_t count = 0;
  friend bool operator==(const FirstRow&, const FirstRow&) = default;
};

using FirstRowMap = std::unordered_map<u128, FirstRow, U128Hash>;

// A captured row is live while its key's FirstRow names it and counts 1: it may still be the only
// right row of an added key. A stale row never becomes live again.
struct CandidateStore {
  // Candidates that may still hold live rows, in push order.
  std::vector<Candidate> candidates;
  // Candidates whose live rows all went stale.
  std::vector<Candidate> drained;
  // Captured rows counted as held; a compaction resets it to the live rows then held.
  std::uint64_t held_rows = 0;
  // Held rows known stale since the last compaction.
  std::uint64_t stale_rows = 0;
};

class RightFuse {
 public:
  // `index` is shared read-only (its counters atomically) and must outlive the fuse.
  // `capture_columns` are the right key positions, `value_columns` the right value positions,
  // `spill_schema` the schema `sink` was opened with.
  RightFuse(spool::SpillSink sink, const KeyIndex& index, std::vector<std::size_t> capture_columns,
            std::vector<std::size_t> value_columns, std::shared_ptr<arrow::Schema> spill_schema);
  RightFuse(const RightFuse&) = delete;
  RightFuse& operator=(const RightFuse&) = delete;

  // The right pass's visitor: called concurrently, once per right batch.
  TableStatus visit(std::uint64_t first_row, const std::shared_ptr<arrow::RecordBatch>& batch,
                    std::span<const hashing::RowTriple> triples);

  // Adds newly stale rows to the store and compacts it once more than half of its held rows are
  // stale, so that after every store update at most half of them are. Called with the store's
  // mutex held (it takes first-row locks inside).
  TableStatus compact_if_stale(CandidateStore& store, std::uint64_t newly_stale);

  // After the pass, its workers joined: the store, the first-row maps (partition order) and the
  // finished spill.
  CandidateStore take_store();
  std::vector<FirstRowMap> take_first_rows();
  TableResult<spool::SideSpill> finish_spill();

 private:
  struct LockedFirstRows {
    std::mutex mutex;
    FirstRowMap map;
  };

  // Whether captured row `idx` of the candidate is live (takes that key's first-row lock).
  bool is_live(const Candidate& candidate, std::size_t idx);
  TableStatus spill_selected(const std::shared_ptr<arrow::RecordBatch>& batch,
                             std::span<const u128> key_hashes,
                             const std::vector<std::uint32_t>& selected);

  spool::SpillSink sink_;
  std::vector<LockedFirstRows> first_rows_;
  const KeyIndex& index_;
  const spool::KeyPartition partition_of_;
  std::vector<std::size_t> capture_columns_;
  std::vector<std::size_t> value_columns_;
  std::shared_ptr<arrow::Schema> spill_schema_;
  std::mutex store_mutex_;
  CandidateStore store_;
};

}  // namespace telva_arrow::key_pass
