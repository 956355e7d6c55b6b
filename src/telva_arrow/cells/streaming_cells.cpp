/*
 * Compares the changed rows of two spilled sides cell by cell and builds one sorted batch of the
 * cells that differ. For each partition it reads both files, matches left rows to right rows by
 * key hash, lets workers compare ranges of left rows and appends their records to one accumulator.
 * Afterwards it sorts positions into that accumulator, not the records themselves, and traces each
 * position back to its partition's texts. The accumulator's vectors must therefore grow in step,
 * and the left key batch must live until the key columns are gathered.
 */
#include "telva_arrow/cells/streaming_cells.hpp"

#include <arrow/record_batch.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "telva_arrow/cells/cell_records.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/cells/column_plans.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/pool/worker_scope.hpp"
#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The old and new texts of one partition's records, in one arena: text 2r is record r's old
// value, text 2r + 1 its new value.
struct PartitionTexts {
  std::string arena;
  // Entry k is the arena size after text k, so a text begins where the one before it ends.
  // Appending "ab", an absent text and "c" gives ends 2, 2, 3 and present 1, 0, 1.
  std::vector<std::uint64_t> ends;
  // Tells an absent text from an empty one, since both add no bytes to the arena.
  std::vector<std::uint8_t> present;

  void append(std::optional<std::string_view> text) {
    if (text) arena.append(*text);
    ends.push_back(arena.size());
    present.push_back(text ? 1 : 0);
  }
  // The view points into the arena, so a later append may invalidate it; texts are read only after
  // the last partition is done.
  std::optional<std::string_view> text(std::size_t k) const {
    if (present[k] == 0) return std::nullopt;
    const std::uint64_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(arena).substr(begin, ends[k] - begin);
  }
};

// Every partition's records, in partition order and within a partition in worker order.
struct Accumulated {
  // Entry i of rows, ordinals and changes belongs to one record, counted across all partitions.
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> ordinals;
  std::vector<ChangeKind> changes;
  // offsets[p + 1]: the records accumulated after partition p.
  std::vector<std::uint64_t> offsets{0};
  // Indexed by partition, while the entries inside count from that partition's first record.
  std::vector<PartitionTexts> texts;
};

struct PartitionInputs {
  const plan::DiffPlan& plan;
  const std::vector<std::size_t>& order;
};

// One partition's records appended to `acc`.
TableStatus emit_partition(const PartitionInputs& in, const spool::SpoolFile& left_file,
                           const std::vector<u128>& left_hashes,
                           const std::vector<std::uint32_t>& row_numbers,
                           const spool::SpoolFile& right_file,
                           const std::vector<u128>& right_hashes, Accumulated& acc) {
  TELVA_ASSIGN_OR_RETURN(auto left_batches, read_partition_batches(left_file));
  TELVA_ASSIGN_OR_RETURN(auto right_batches, read_partition_batches(right_file));
  PartitionTexts texts;
  const std::size_t left_rows = left_hashes.size();
  // A partition without left rows yields no records, but still gets its entries in offsets and
  // texts below, so that both stay indexed by partition number.
  if (left_rows > 0) {
    TELVA_CHECK(row_numbers.size() == left_rows, "a row number per left row of a partition");
    const std::size_t right_rows = right_hashes.size();
    if (right_rows > kMaxU32) {
      return telva_base::fail(TableDiffError::too_many_changed_rows(right_rows));
    }
    std::unordered_map<u128, std::uint32_t, U128Hash> partner_of;
    partner_of.reserve(right_rows);
    for (std::size_t j = 0; j < right_rows; ++j) {
      // If a key hash occurs twice on the right, the later row replaces the earlier one.
      partner_of.insert_or_assign(right_hashes[j], static_cast<std::uint32_t>(j));
    }
    std::vector<std::uint32_t> partners(left_rows, kNoPartner);
    for (std::size_t r = 0; r < left_rows; ++r) {
      const auto found = partner_of.find(left_hashes[r]);
      if (found != partner_of.end()) partners[r] = found->second;
    }
    partner_of = {};

    TELVA_ASSIGN_OR_RETURN(
        const std::vector<ColumnPlan> plans,
        build_column_plans(left_batches, right_batches, in.plan.value_names(), in.order));
    const PartitionRows shared{plans, partners, row_numbers, in.plan.hasher()};
    // At least one worker, so the division below is defined even for a thread count of zero.
    const std::uint64_t workers =
        std::max<std::uint64_t>(std::min<std::uint64_t>(left_rows, in.plan.threads()), 1);
    // Rounded up, so the last ranges may be short or empty: 5 rows on 4 workers give chunks of 2,
    // the ranges 0-2, 2-4 and 4-5, and nothing for the fourth worker, whose start of 6 is past the
    // end.
    const std::uint64_t chunk = (left_rows + workers - 1) / workers;
    std::vector<CellRecords> found(workers);
    {
      pool::WorkerScope pool;
      for (std::uint64_t t = 0; t < workers; ++t) {
        const std::uint64_t start = t * chunk;
        const std::uint64_t end = std::min<std::uint64_t>((t + 1) * chunk, left_rows);
        if (start >= end) continue;
        // Each task writes only its own slot of found, which is not resized while tasks run, so no
        // lock is needed. The loop's values are captured by copy because they change before a task
        // may run.
        pool.spawn([&shared, &found, t, start, end]() -> TableStatus {
          TELVA_ASSIGN_OR_RETURN(found[t], compare_rows(shared, static_cast<std::int64_t>(start),
                                                        static_cast<std::int64_t>(end)));
          return {};
        });
      }
      TELVA_RETURN_NOT_OK(pool.join());
    }
    // Walking the slots by worker number keeps the records in left row order, whichever task
    // finished first.
    for (CellRecords& records : found) {
      for (const CellRecord& record : records.records()) {
        acc.rows.push_back(record.row);
        acc.ordinals.push_back(record.ordinal);
        acc.changes.push_back(record.change);
        texts.append(records.text(record.old_value));
        texts.append(records.text(record.new_value));
      }
      records = CellRecords();
    }
  }
  // Checked on the running total after each partition, so every record's position fits the 32-bit
  // integers that are sorted later.
  if (acc.rows.size() > kMaxU32) {
    return telva_base::fail(TableDiffError::too_many_changed_rows(acc.rows.size()));
  }
  acc.offsets.push_back(acc.rows.size());
  acc.texts.push_back(std::move(texts));
  return {};
}

}  // namespace

TableResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_partition_batches(
    const spool::SpoolFile& file) {
  TELVA_ASSIGN_OR_RETURN(auto reader, spool::reopen(file));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    TELVA_RETURN_NOT_OK(from_arrow(reader->ReadNext(&batch)));
    // A null batch is Arrow's end of stream; a batch without rows does not end the loop.
    if (batch == nullptr) break;
    batches.push_back(std::move(batch));
  }
  return batches;
}

TableResult<std::shared_ptr<arrow::RecordBatch>> diff_cells_streaming(const plan::DiffPlan& plan,
                                                                      spool::LeftSpill left,
                                                                      spool::SideSpill right) {
  const auto schema = cells_changed_schema(plan.left_schema()->fields(), plan.key_names());
  TELVA_CHECK(left.key_batch != nullptr, "the left spill carries its key batch");
  if (left.key_batch->num_rows() == 0) {
    TELVA_ASSIGN_OR_RETURN(auto empty, from_arrow(common::empty_batch(schema)));
    return empty;
  }
  TELVA_ASSIGN_OR_RETURN(const auto order, column_order(plan.value_names(), *plan.left_schema()));
  std::vector<std::string> names_by_ordinal;
  names_by_ordinal.reserve(order.size());
  // A record's ordinal is a place in this order, not an index into the plan's values; the table
  // turns it back into a name.
  for (const std::size_t v : order) names_by_ordinal.push_back(plan.values()[v].name);

  // The key tuples are rendered once per left changed row; only their ranks are kept.
  const arrow::ArrayVector& key_columns = left.key_batch->columns();
  std::vector<std::uint32_t> ranks;
  {
    std::vector<std::string> key_names;
    for (const auto& field : left.key_batch->schema()->fields()) key_names.push_back(field->name());
    TELVA_ASSIGN_OR_RETURN(const KeyTuples tuples, render_key_tuples(key_columns, key_names));
    ranks = tuples.ranks();
  }

  const std::size_t partitions = left.row_indices.size();
  TELVA_CHECK(left.spill.files.size() == partitions && left.spill.hashes.size() == partitions &&
                  right.files.size() == partitions && right.hashes.size() == partitions,
              "both spills have a file and a hash list per partition");
  Accumulated acc;
  acc.texts.reserve(partitions);
  const PartitionInputs in{plan, order};
  for (std::size_t p = 0; p < partitions; ++p) {
    TELVA_RETURN_NOT_OK(emit_partition(in, left.spill.files[p], left.spill.hashes[p],
                                       left.row_indices[p], right.files[p], right.hashes[p], acc));
  }
  right = spool::SideSpill();

  // One sort of 32-bit positions into the total order: key tuple, ordinal, row.
  const std::size_t count = acc.rows.size();
  std::vector<std::uint32_t> positions(count);
  std::iota(positions.begin(), positions.end(), std::uint32_t{0});
  // The comparator indexes ranks without a bounds check, so all rows are checked before the sort.
  for (const std::uint32_t row : acc.rows) {
    TELVA_CHECK(row < ranks.size(), "a record's row is a left changed row");
  }
  // Rows with equal key tuples fall through to the ordinal and then the row. As std::sort is not
  // stable, these tie-breaks keep partition and worker order out of the result.
  std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = ranks[acc.rows[a]];
    const std::uint32_t rb = ranks[acc.rows[b]];
    if (ra != rb) return ra < rb;
    if (acc.ordinals[a] != acc.ordinals[b]) return acc.ordinals[a] < acc.ordinals[b];
    return acc.rows[a] < acc.rows[b];
  });
  ranks = {};

  // Each output entry's source: its partition and its entry there.
  std::vector<std::uint32_t> source_partition(count);
  std::vector<std::uint32_t> source_entry(count);
  std::vector<std::uint32_t> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pos = positions[i];
    // Finds the last offset not above pos, which skips empty partitions. With offsets 0, 3, 3, 5,
    // position 3 belongs to partition 2 as its entry 0, not to the empty partition 1.
    const auto q = static_cast<std::size_t>(
        std::upper_bound(acc.offsets.begin(), acc.offsets.end(), std::uint64_t{pos}) -
        acc.offsets.begin() - 1);
    source_partition[i] = static_cast<std::uint32_t>(q);
    source_entry[i] = static_cast<std::uint32_t>(pos - acc.offsets[q]);
    rows[i] = acc.rows[pos];
  }

  // A left row with several changed cells appears once per cell in rows, so its key is repeated in
  // the output.
  TELVA_ASSIGN_OR_RETURN(arrow::ArrayVector columns,
                         gather_key_columns(key_columns, plan.key_types(), rows));
  // Must follow the gathering: key_columns refers into the key batch released here.
  left = spool::LeftSpill();
  const auto side_text = [&](std::size_t i, std::size_t side) {
    return acc.texts[source_partition[i]].text(std::size_t{source_entry[i]} * 2 + side);
  };
  TELVA_ASSIGN_OR_RETURN(
      auto column_names, utf8_column("column", count, [&](std::size_t i) {
        return std::optional<std::string_view>(names_by_ordinal[acc.ordinals[positions[i]]]);
      }));
  TELVA_ASSIGN_OR_RETURN(auto old_values, utf8_column("old_value", count, [&](std::size_t i) {
                           return side_text(i, 0);
                         }));
  TELVA_ASSIGN_OR_RETURN(auto new_values, utf8_column("new_value", count, [&](std::size_t i) {
                           return side_text(i, 1);
                         }));
  TELVA_ASSIGN_OR_RETURN(
      auto changes, utf8_column("change", count, [&](std::size_t i) {
        return std::optional<std::string_view>(change_kind_text(acc.changes[positions[i]]));
      }));
  // The arrays carry no names, so they must be appended after the key columns in the order the
  // schema expects.
  columns.push_back(std::move(column_names));
  columns.push_back(std::move(old_values));
  columns.push_back(std::move(new_values));
  columns.push_back(std::move(changes));
  return common::assemble_batch(schema, static_cast<std::int64_t>(count), std::move(columns));
}

}  // namespace telva_arrow::cells
