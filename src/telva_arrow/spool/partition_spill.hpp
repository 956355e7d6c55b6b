// The partition spill: per hash partition, one spool file of the value columns of one side's
// changed rows, with the key hash of every spilled row kept in memory beside it.
//
// Writers route a batch's rows by partition (`Routed`) and append them here from any number of
// threads; each partition has its own lock, a writer holds at most one at a time and takes them
// in increasing partition order. Appends are zero-copy slices; a partition concatenates and writes
// them as one batch when 65,536 rows are pending, and once more when the sink is finished.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/spool/routed.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::spool {

// One partition's spill while it is written.
struct PartitionSpill {
  std::unique_ptr<spool::SpoolWriter> writer;
  // Slices appended since the last flush, in append order.
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending;
  // The key hash of every appended row, in file row order.
  std::vector<u128> hashes;
  std::uint64_t pending_rows = 0;
  spool::SpoolFile reader;

  // Writes the pending slices as one batch ("write to" on a spool failure).
  TableStatus flush(const std::shared_ptr<arrow::Schema>& schema);
};

// The finished spill of one side: row k of the stream in files[p] has key hash hashes[p][k].
struct SideSpill {
  std::vector<spool::SpoolFile> files;
  std::vector<std::vector<u128>> hashes;
};

// The left side's changed rows as the partitioned member path spills them for the partitioned cell
// diff.
struct LeftSpill {
  // Per partition, the value columns of the left changed rows written to it and their key hashes.
  SideSpill spill;
  // Per partition, the index of each of its rows among all left changed rows (left input order).
  std::vector<std::vector<std::uint32_t>> row_indices;
  // The left key columns (left input types) of every left changed row: row j is the row with
  // index j.
  std::shared_ptr<arrow::RecordBatch> key_batch;
};

class SpillSink {
 public:
  static constexpr std::uint64_t kFlushRows = 65536;

  // P partitions, each with a new spool file written with `schema`. Spool errors are returned and
  // the partitions made so far closed.
  static TableResult<SpillSink> open(std::uint32_t partitions,
                                     std::shared_ptr<arrow::Schema> schema);

  SpillSink(SpillSink&&) noexcept = default;
  SpillSink& operator=(SpillSink&&) noexcept = default;

  // Appends each partition's routed rows and key hashes (nothing when `routed` has no values).
  // Safe to call from many threads at once. On a flush error the later partitions of this batch
  // are not written.
  TableStatus write(const Routed& routed);

  // Flushes and ends every partition's stream, in partition order, and hands over the files and
  // hashes. Called once every writer is done. On error everything is closed.
  TableResult<SideSpill> finish() &&;

  std::uint32_t partition_count() const noexcept {
    return static_cast<std::uint32_t>(partitions_.size());
  }
  const std::shared_ptr<arrow::Schema>& schema() const noexcept { return schema_; }

 private:
  struct Locked {
    std::mutex mutex;
    PartitionSpill spill;
  };
  SpillSink(std::vector<std::unique_ptr<Locked>> partitions, std::shared_ptr<arrow::Schema> schema)
      : partitions_(std::move(partitions)), schema_(std::move(schema)) {}

  std::vector<std::unique_ptr<Locked>> partitions_;
  std::shared_ptr<arrow::Schema> schema_;
  std::uint64_t flush_rows_ = kFlushRows;
};

// The fields at `positions`, each with a Dictionary type replaced by its value type (one level),
// then Utf8View by LargeUtf8 and BinaryView by LargeBinary; names, nullability and field
// metadata kept; no schema metadata.
std::shared_ptr<arrow::Schema> spill_schema(const arrow::FieldVector& fields,
                                            const std::vector<std::size_t>& positions);

}  // namespace telva_arrow::spool
