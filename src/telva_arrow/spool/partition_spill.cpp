/*
 * Buffers routed rows per partition and turns them into spool files. `open` makes one file per
 * partition, `write` appends value slices and key hashes, `flush` joins the slices into one batch,
 * and `finish` drains what is left and hands the files over. Slices and hashes are appended under
 * the same lock and flushed in append order, which is what keeps a hash's index equal to its row's
 * index in the file.
 */
#include "telva_arrow/spool/partition_spill.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <utility>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::spool {

TableStatus PartitionSpill::flush(const std::shared_ptr<arrow::Schema>& schema) {
  if (pending.empty()) return TableStatus::Ok();
  // The pending list and its count are emptied before the steps that can fail, so a failed flush
  // leaves no slices behind to be written a second time.
  std::vector<std::shared_ptr<arrow::RecordBatch>> taken = std::move(pending);
  pending.clear();
  pending_rows = 0;
  TELVA_ASSIGN_OR_RETURN(auto batch, common::concat_or_empty(schema, taken));
  taken.clear();  // the slices' source batches may go now
  return writer->write(*batch, "write to");
}

TableResult<SpillSink> SpillSink::open(std::uint32_t partitions,
                                       std::shared_ptr<arrow::Schema> schema) {
  // Held by pointer because a mutex cannot move, while the vector and the sink itself must.
  std::vector<std::unique_ptr<Locked>> made;
  made.reserve(partitions);
  for (std::uint32_t p = 0; p < partitions; ++p) {
    TELVA_ASSIGN_OR_RETURN(spool::OpenedSpool opened, spool::open(schema));
    auto partition = std::make_unique<Locked>();
    partition->spill.writer = std::move(opened.writer);
    partition->spill.reader = std::move(opened.file);
    made.push_back(std::move(partition));
  }
  return SpillSink(std::move(made), std::move(schema));
}

TableStatus SpillSink::write(const Routed& routed) {
  if (!routed.values) return TableStatus::Ok();
  TELVA_CHECK(routed.keys.size() == routed.rows.size() &&
                  static_cast<std::uint64_t>(routed.values->num_rows()) == routed.rows.size(),
              "a routed batch has one value row and one key per routed row");
  // A default `Routed` has no offsets, and this guard keeps `size() - 1` from wrapping. With
  // offsets {0, 3, 3, 5} there are three partitions: rows 0 to 2 go to the first, rows 3 and 4 to
  // the third, and the empty second is skipped without taking its lock.
  const std::size_t parts = std::min(
      partitions_.size(), routed.offsets.empty() ? std::size_t{0} : routed.offsets.size() - 1);
  for (std::size_t p = 0; p < parts; ++p) {
    const std::uint64_t begin = routed.offsets[p];
    const std::uint64_t end = routed.offsets[p + 1];
    if (begin == end) continue;
    TELVA_CHECK(begin < end && end <= routed.rows.size(),
                "routed offsets are ascending and in range");
    Locked& partition = *partitions_[p];
    const std::lock_guard<std::mutex> lock(partition.mutex);
    PartitionSpill& spill = partition.spill;
    spill.pending.push_back(routed.values->Slice(static_cast<std::int64_t>(begin),
                                                 static_cast<std::int64_t>(end - begin)));
    spill.pending_rows += end - begin;
    spill.hashes.insert(spill.hashes.end(),
                        routed.keys.begin() + static_cast<std::ptrdiff_t>(begin),
                        routed.keys.begin() + static_cast<std::ptrdiff_t>(end));
    // Tested after the whole slice is appended, so a batch may exceed the limit: 65,000 pending
    // rows plus 1,000 are written as one batch of 66,000.
    if (spill.pending_rows >= flush_rows_) TELVA_RETURN_NOT_OK(spill.flush(schema_));
  }
  return TableStatus::Ok();
}

TableResult<SideSpill> SpillSink::finish() && {
  // Taken out of the sink, so that on an error the partitions not yet finished are closed here.
  std::vector<std::unique_ptr<Locked>> partitions = std::move(partitions_);
  partitions_.clear();
  SideSpill out;
  out.files.reserve(partitions.size());
  out.hashes.reserve(partitions.size());
  for (auto& partition : partitions) {
    PartitionSpill& spill = partition->spill;
    // A partition that received no rows still ends its stream and adds a file and an empty hash
    // list, so index p keeps meaning partition p.
    TELVA_RETURN_NOT_OK(spill.flush(schema_));
    TableStatus ended = spill.writer->finish();
    spill.writer.reset();
    TELVA_RETURN_NOT_OK(ended);
    out.files.push_back(std::move(spill.reader));
    out.hashes.push_back(std::move(spill.hashes));
    partition.reset();
  }
  return out;
}

std::shared_ptr<arrow::Schema> spill_schema(const arrow::FieldVector& fields,
                                            const std::vector<std::size_t>& positions) {
  arrow::FieldVector out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    TELVA_CHECK(p < fields.size(), "spill position inside the schema");
    std::shared_ptr<arrow::DataType> type = fields[p]->type();
    // The dictionary step must come first: a dictionary of string views becomes a string view here
    // and large UTF-8 below. In the other order it would stay a view.
    if (type->id() == arrow::Type::DICTIONARY) {
      type = static_cast<const arrow::DictionaryType&>(*type).value_type();
    }
    if (type->id() == arrow::Type::BINARY_VIEW) type = arrow::large_binary();
    if (type->id() == arrow::Type::STRING_VIEW) type = arrow::large_utf8();
    out.push_back(fields[p]->WithType(std::move(type)));
  }
  return arrow::schema(std::move(out));
}

}  // namespace telva_arrow::spool
