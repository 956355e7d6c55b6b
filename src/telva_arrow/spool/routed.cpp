/*
 * Sorts a batch's selected rows into partition order, then gathers their value columns in that
 * same order. `route` runs first and fills `rows`, `positions`, `keys` and `offsets`;
 * `take_values` then reads `rows`, so row k of `values` is the source row `rows[k]`. Each column
 * goes through `gather`, which picks a path by type, and is cast if it still differs from the
 * spill schema. Broken preconditions stop at checks, while Arrow failures are returned.
 */
#include "telva_arrow/spool/routed.hpp"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>

#include <climits>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/null_views.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::spool {

KeyPartition::KeyPartition(std::uint32_t partitions) : partitions_(partitions), two_to_64_(0) {
  TELVA_CHECK(partitions >= 1, "a key partition needs at least one partition");
  // 2^64 does not fit in 64 bits, so it is reached as (2^64 - 1) mod P, plus 1. That sum can equal
  // P, which the outer remainder turns into 0: P = 10 gives 5 + 1 = 6, P = 8 gives 7 + 1 = 8 and
  // so 0. It is computed in the body because the check must first rule out a division by zero. As
  // P is below 2^32, the product and sum in the call operator cannot overflow.
  two_to_64_ = (UINT64_MAX % partitions_ + 1) % partitions_;
}

// Two passes: count per partition, then place. With hashes {7, 4, 9, 2}, selected rows {0, 1, 3}
// and P = 2, the rows fall in partitions 1, 0, 0. The result is offsets {0, 2, 3}, rows {1, 3, 0},
// positions {1, 2, 0} and keys {4, 2, 7}.
Routed Routed::route(std::span<const u128> key_hashes, std::span<const std::uint32_t> selected_rows,
                     std::uint32_t partitions) {
  const KeyPartition partition_of(partitions);
  const std::size_t count = selected_rows.size();
  Routed out;
  out.offsets.assign(static_cast<std::size_t>(partitions) + 1, 0);
  std::vector<std::uint32_t> partition(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t row = selected_rows[j];
    TELVA_CHECK(row < key_hashes.size(), "a routed row lies outside its batch");
    TELVA_DCHECK(j == 0 || selected_rows[j - 1] < row, "routed rows must ascend");
    partition[j] = partition_of(key_hashes[row]);
    // Counted one entry to the right, so that the running sum below turns counts into start
    // offsets and entry 0 stays 0.
    ++out.offsets[partition[j] + 1];
  }
  for (std::size_t p = 1; p <= partitions; ++p) out.offsets[p] += out.offsets[p - 1];
  // A separate copy of the starts, because placing rows advances it while `offsets` must keep the
  // boundaries.
  std::vector<std::uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  out.rows.resize(count);
  out.positions.resize(count);
  out.keys.resize(count);
  // Visiting rows in input order is what makes the sort stable and keeps rows ascending within a
  // partition.
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint64_t slot = cursor[partition[j]]++;
    const std::uint32_t row = selected_rows[j];
    out.rows[slot] = row;
    out.positions[slot] = static_cast<std::uint32_t>(j);
    out.keys[slot] = key_hashes[row];
  }
  return out;
}

namespace {

bool is_view(arrow::Type::type id) {
  return id == arrow::Type::STRING_VIEW || id == arrow::Type::BINARY_VIEW;
}

// Any id other than the string view maps to large binary, so callers test `is_view` first.
std::shared_ptr<arrow::DataType> large_counterpart(arrow::Type::type view_id) {
  return view_id == arrow::Type::STRING_VIEW ? arrow::large_utf8() : arrow::large_binary();
}

// Arrow C++ 26 has no take kernel for the view types, so a view column is gathered here, straight
// into its large counterpart, which is the type the spill schema gives it anyway: one pass over
// the gathered rows, nothing spent on the rows left behind.
arrow::Result<std::shared_ptr<arrow::Array>> gather_view(const arrow::Array& column,
                                                         std::span<const std::uint32_t> rows) {
  // Arrow's string view array derives from the binary view array, so one cast serves both types.
  const auto& views = static_cast<const arrow::BinaryViewArray&>(column);
  // The first pass sums the bytes to reserve, since the unsafe appends below do not check
  // capacity. Gathering "ab", null and "abc" needs three slots and 5 bytes; nulls add none.
  std::int64_t bytes = 0;
  for (const std::uint32_t row : rows) {
    TELVA_CHECK(row < views.length(), "a gathered row lies outside its batch");
    if (!views.IsNull(row)) bytes += static_cast<std::int64_t>(views.GetView(row).size());
  }
  std::unique_ptr<arrow::LargeBinaryBuilder> builder;
  if (column.type_id() == arrow::Type::STRING_VIEW) {
    builder = std::make_unique<arrow::LargeStringBuilder>();
  } else {
    builder = std::make_unique<arrow::LargeBinaryBuilder>();
  }
  TELVA_ARROW_RETURN_NOT_OK(builder->Reserve(static_cast<std::int64_t>(rows.size())));
  TELVA_ARROW_RETURN_NOT_OK(builder->ReserveData(bytes));
  for (const std::uint32_t row : rows) {
    if (views.IsNull(row)) {
      builder->UnsafeAppendNull();
    } else {
      builder->UnsafeAppend(views.GetView(row));
    }
  }
  return builder->Finish();
}

// `indices` and `rows` hold the same numbers: Arrow's take needs an array, the view path a span. A
// dictionary column comes back still encoded, and `take_values` decodes it with its cast.
arrow::Result<std::shared_ptr<arrow::Array>> gather(std::shared_ptr<arrow::Array> column,
                                                    const std::shared_ptr<arrow::Array>& indices,
                                                    std::span<const std::uint32_t> rows) {
  if (is_view(column->type_id())) return gather_view(*column, rows);
  if (column->type_id() == arrow::Type::DICTIONARY) {
    // Taking a dictionary array takes its indices only, but decoding one whose values are views
    // would take from the view values again; give it large values first (dictionaries are small).
    const auto& type = static_cast<const arrow::DictionaryType&>(*column->type());
    if (is_view(type.value_type()->id())) {
      const auto& dictionary_array = static_cast<const arrow::DictionaryArray&>(*column);
      const auto large = large_counterpart(type.value_type()->id());
      TELVA_ARROW_ASSIGN_OR_RETURN(auto values,
                                   common::cast_from_views(dictionary_array.dictionary(), large));
      TELVA_ARROW_ASSIGN_OR_RETURN(column,
                                   arrow::DictionaryArray::FromArrays(
                                       arrow::dictionary(type.index_type(), large, type.ordered()),
                                       dictionary_array.indices(), values));
    }
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(
      arrow::Datum taken,
      arrow::compute::Take(column, indices, arrow::compute::TakeOptions::Defaults(),
                           common::serial_exec_context()));
  return taken.make_array();
}

TableDiffError column_count_error(std::size_t columns, int fields) {
  return TableDiffError::from_arrow(
      arrow::Status::Invalid("Number of columns did not match schema: ", columns,
                             " value columns for ", fields, " spill fields"));
}

}  // namespace

TableStatus Routed::take_values(const arrow::RecordBatch& batch,
                                std::span<const std::size_t> value_positions,
                                const std::shared_ptr<arrow::Schema>& spill_schema) {
  // `values` stays null here, which `SpillSink::write` takes to mean there is nothing to append.
  if (rows.empty()) return TableStatus::Ok();
  TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
  // The index array borrows `rows`, which outlives the gathers below.
  const auto indices = std::make_shared<arrow::UInt32Array>(static_cast<std::int64_t>(rows.size()),
                                                            arrow::Buffer::Wrap(rows));
  std::vector<int> positions;
  positions.reserve(value_positions.size());
  // A position too large for an int becomes -1, which Arrow refuses as out of range. A plain
  // narrowing could wrap to a real column: 2^32 + 1 would select column 1.
  for (const std::size_t p : value_positions)
    positions.push_back(p > INT_MAX ? -1 : static_cast<int>(p));
  TELVA_ASSIGN_OR_RETURN(auto projected, from_arrow(batch.SelectColumns(positions)));

  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(positions.size());
  for (int i = 0; i < projected->num_columns(); ++i) {
    TELVA_ASSIGN_OR_RETURN(auto column, from_arrow(gather(projected->column(i), indices, rows)));
    // A column past the schema's last field has no target type, so it is kept uncast and the count
    // check after the loop reports it.
    if (i < spill_schema->num_fields()) {
      const auto& target = spill_schema->field(i)->type();
      // Top-level views already have their large type, so this mainly decodes dictionaries. The
      // safe options make a lossy conversion an error instead of changing values.
      if (!column->type()->Equals(*target)) {
        TELVA_ASSIGN_OR_RETURN(column, from_arrow(arrow::compute::Cast(
                                           *column, target, arrow::compute::CastOptions::Safe(),
                                           common::serial_exec_context())));
      }
    }
    columns.push_back(std::move(column));
  }
  // Checked before the batch is built, because `RecordBatch::Make` does not compare the columns
  // with the schema itself.
  if (static_cast<int>(columns.size()) != spill_schema->num_fields()) {
    return telva_base::fail(column_count_error(columns.size(), spill_schema->num_fields()));
  }
  auto gathered = arrow::RecordBatch::Make(spill_schema, static_cast<std::int64_t>(rows.size()),
                                           std::move(columns));
  TELVA_RETURN_NOT_OK(from_arrow(gathered->Validate()));
  // Set only after validation, so a failed call does not leave a partial batch for the sink to
  // write.
  values = std::move(gathered);
  return TableStatus::Ok();
}

}  // namespace telva_arrow::spool
