/*
 * Compares paired left and right rows column by column and collects the changed cells as records.
 * build_column_plans decodes each value column of both sides into one array and picks a
 * CompareMode for it; compare_rows then runs every plan over a range of left rows, finding each
 * right row through partners. A ByHash plan judges and records pair by pair, while the other modes
 * first fill a bit mask and then turn its set bits into records. Apart from the two atomics that
 * inject failures, the comparison writes to its own locals.
 */
#include "telva_arrow/cells/column_plans.hpp"

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "telva_arrow/cells/column_plans_internal.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {

CompareMode compare_mode(const arrow::DataType& left, const arrow::DataType& right,
                         bool type_changed) {
  if (type_changed) return CompareMode::TypeChanged;
  // Types that differ but still compare by value, such as Int32 against Int64 or timestamps of two
  // units, hold equal values in different bytes, so the typed loops cannot judge them and the cell
  // hash must.
  if (!left.Equals(right)) return CompareMode::ByHash;
  // A type listed here must be one distinct_mask can handle: either it has a case of its own there
  // or it is fixed-width in whole bytes with equality of bytes. Anything else belongs in the
  // default, which uses the hash.
  switch (left.id()) {
    case arrow::Type::NA:
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIME32:
    case arrow::Type::TIME64:
    case arrow::Type::DURATION:
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
    case arrow::Type::BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256:
      return CompareMode::Vectorised;
    default:
      return CompareMode::ByHash;
  }
}

TableResult<std::vector<ColumnPlan>> build_column_plans(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& left,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& right,
    const std::vector<std::string>& value_columns, const std::vector<std::size_t>& order) {
  std::vector<ColumnPlan> plans;
  plans.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // k becomes the column's ordinal and v its index in value_columns; with order 2, 0, 1 the
    // first plan is value column 2 with ordinal 0. The same v selects the name and the column of
    // both sides' batches, so these must agree in order.
    const std::size_t v = order[k];
    TELVA_CHECK(v < value_columns.size(), "a column order entry names a value column");
    TELVA_ASSIGN_OR_RETURN(auto left_values, hashing::concat_decoded_column(left, v));
    TELVA_ASSIGN_OR_RETURN(auto right_values, hashing::concat_decoded_column(right, v));
    ColumnPlan plan;
    TELVA_ASSIGN_OR_RETURN(plan.column,
                           compared_column(value_columns[v], static_cast<std::uint32_t>(k),
                                           std::move(left_values), std::move(right_values)));
    // Reads the types through plan.column, because left_values and right_values were moved into it
    // above.
    plan.compare = compare_mode(*plan.column.left_values->type(), *plan.column.right_values->type(),
                                plan.column.rules.type_changed);
    plans.push_back(std::move(plan));
  }
  return plans;
}

namespace {

// Arrow C++ has no null-aware distinct comparison kernel ("is distinct from"): `not_equal`
// yields null where either side is null and would need the validity bitmaps combined after it,
// and the right side would first have to be gathered by the partner index. One typed loop over
// both sides' buffers does all of it and writes the candidate bits directly.
template <class Equal>
void fill_distinct(const arrow::Array& left, const arrow::Array& right,
                   std::span<const std::uint32_t> partners, std::int64_t start, std::int64_t end,
                   std::span<std::uint64_t> mask, const Equal& equal) {
  // A null pointer here means that side has no nulls, which spares the bitmap lookup for every
  // row.
  const std::uint8_t* left_valid = left.null_count() == 0 ? nullptr : left.null_bitmap_data();
  const std::uint8_t* right_valid = right.null_count() == 0 ? nullptr : right.null_bitmap_data();
  // The validity bitmap is addressed from the start of its buffer, so a sliced array needs its
  // offset added. The equal callback instead receives row indexes relative to the slice and must
  // account for the offset itself.
  const std::int64_t left_offset = left.offset();
  const std::int64_t right_offset = right.offset();
  for (std::int64_t i = start; i < end; ++i) {
    const std::uint32_t j = partners[static_cast<std::size_t>(i)];
    // A left row without a partner keeps its bit at 0 and so yields no record.
    if (j == kNoPartner) continue;
    const bool left_null =
        left_valid != nullptr && !arrow::bit_util::GetBit(left_valid, left_offset + i);
    const bool right_null =
        right_valid != nullptr && !arrow::bit_util::GetBit(right_valid, right_offset + j);
    // One null makes the pair distinct and two nulls do not. equal runs just when both cells hold
    // a value, since the bytes under a null are undefined.
    const bool distinct = (left_null || right_null) ? left_null != right_null : !equal(i, j);
    if (distinct) {
      // Bits count from start, not from row 0: row start + 70 sets bit 6 of word 1.
      const auto r = static_cast<std::uint64_t>(i - start);
      mask[r >> 6] |= std::uint64_t{1} << (r & 63);
    }
  }
}

template <class Int>
void fill_fixed(const arrow::Array& left, const arrow::Array& right,
                std::span<const std::uint32_t> partners, std::int64_t start, std::int64_t end,
                std::span<std::uint64_t> mask) {
  // GetValues already applies the array's offset, so plain row indexes work. Int stands for a
  // width, not a meaning, and the comparison is of raw bits; floats must stay out because of NaN
  // and the two zeros.
  const Int* a = left.data()->GetValues<Int>(1);
  const Int* b = right.data()->GetValues<Int>(1);
  fill_distinct(left, right, partners, start, end, mask,
                [a, b](std::int64_t i, std::uint32_t j) { return a[i] == b[j]; });
}

// The cell hash treats every NaN as one value and -0.0 as 0.0.
template <class Float>
bool same_float(Float x, Float y) {
  // The first test already matches 0.0 with -0.0; the second is needed because NaN is unequal even
  // to itself.
  return x == y || (std::isnan(x) && std::isnan(y));
}

// Applies the same two rules to the raw bits of a half float. An all-ones exponent with a non-zero
// fraction is NaN, so 0x7E00 and 0xFE01 match; dropping the sign bit makes 0x8000 and 0x0000 both
// zero. Infinity, 0x7C00, has no fraction bits and is compared as it stands.
bool same_half(std::uint16_t x, std::uint16_t y) {
  const auto is_nan = [](std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; };
  const auto is_zero = [](std::uint16_t h) { return (h & 0x7FFF) == 0; };
  if (is_nan(x) || is_nan(y)) return is_nan(x) && is_nan(y);
  if (is_zero(x) || is_zero(y)) return is_zero(x) && is_zero(y);
  return x == y;
}

// Arrow's string arrays derive from the binary array of the same layout, so one cast serves both.
// GetView applies the offset and compares length and bytes without copying the value.
template <class BinaryLike>
void fill_binary(const arrow::Array& left, const arrow::Array& right,
                 std::span<const std::uint32_t> partners, std::int64_t start, std::int64_t end,
                 std::span<std::uint64_t> mask) {
  const auto& a = static_cast<const BinaryLike&>(left);
  const auto& b = static_cast<const BinaryLike&>(right);
  fill_distinct(left, right, partners, start, end, mask,
                [&a, &b](std::int64_t i, std::uint32_t j) { return a.GetView(i) == b.GetView(j); });
}

}  // namespace

void distinct_mask(const arrow::Array& left, const arrow::Array& right,
                   std::span<const std::uint32_t> partners, std::int64_t start, std::int64_t end,
                   std::span<std::uint64_t> mask) {
  // compare_rows reuses one mask for all its columns, so the bits of the previous column must go
  // before new ones are set. The mask needs one bit for each row from start to end.
  std::fill(mask.begin(), mask.end(), 0);
  // Everything below picks a layout from the left type and reads the right array with it.
  TELVA_CHECK(left.type()->Equals(*right.type()), "a vectorised column has one type");
  switch (left.type_id()) {
    case arrow::Type::NA:
      return;  // every pair is two nulls
    // Arrow packs booleans one bit per value, so they cannot go through the fixed-width byte path;
    // Value applies the offset.
    case arrow::Type::BOOL: {
      const auto& a = static_cast<const arrow::BooleanArray&>(left);
      const auto& b = static_cast<const arrow::BooleanArray&>(right);
      fill_distinct(left, right, partners, start, end, mask,
                    [&a, &b](std::int64_t i, std::uint32_t j) { return a.Value(i) == b.Value(j); });
      return;
    }
    case arrow::Type::HALF_FLOAT: {
      const auto* a = left.data()->GetValues<std::uint16_t>(1);
      const auto* b = right.data()->GetValues<std::uint16_t>(1);
      fill_distinct(left, right, partners, start, end, mask,
                    [a, b](std::int64_t i, std::uint32_t j) { return same_half(a[i], b[j]); });
      return;
    }
    case arrow::Type::FLOAT: {
      const auto* a = left.data()->GetValues<float>(1);
      const auto* b = right.data()->GetValues<float>(1);
      fill_distinct(left, right, partners, start, end, mask,
                    [a, b](std::int64_t i, std::uint32_t j) { return same_float(a[i], b[j]); });
      return;
    }
    case arrow::Type::DOUBLE: {
      const auto* a = left.data()->GetValues<double>(1);
      const auto* b = right.data()->GetValues<double>(1);
      fill_distinct(left, right, partners, start, end, mask,
                    [a, b](std::int64_t i, std::uint32_t j) { return same_float(a[i], b[j]); });
      return;
    }
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return fill_binary<arrow::BinaryArray>(left, right, partners, start, end, mask);
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return fill_binary<arrow::LargeBinaryArray>(left, right, partners, start, end, mask);
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW:
      return fill_binary<arrow::BinaryViewArray>(left, right, partners, start, end, mask);
    default:
      break;
  }
  // Every other vectorised type is fixed-width, and for two columns of one such type equal bytes
  // are exactly equal cell encodings (integers, temporal values of one unit and zone, decimals
  // of one precision and scale, intervals, fixed-size binary).
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(left.type().get());
  TELVA_CHECK(fixed != nullptr && fixed->bit_width() % 8 == 0,
              "a vectorised column is fixed-width, boolean, float or binary");
  const int width = fixed->bit_width() / 8;
  switch (width) {
    case 1:
      return fill_fixed<std::uint8_t>(left, right, partners, start, end, mask);
    case 2:
      return fill_fixed<std::uint16_t>(left, right, partners, start, end, mask);
    case 4:
      return fill_fixed<std::uint32_t>(left, right, partners, start, end, mask);
    case 8:
      return fill_fixed<std::uint64_t>(left, right, partners, start, end, mask);
    // Reached by wider values such as a 16-byte Decimal128 and by odd widths of fixed-size binary.
    // The raw buffer ignores the slice, so the offset is added in bytes: offset 2 at width 3
    // starts at byte 6.
    default: {
      const std::uint8_t* a = left.data()->buffers[1]->data() + left.offset() * width;
      const std::uint8_t* b = right.data()->buffers[1]->data() + right.offset() * width;
      const auto w = static_cast<std::size_t>(width);
      fill_distinct(left, right, partners, start, end, mask,
                    [a, b, w](std::int64_t i, std::uint32_t j) {
                      return std::memcmp(a + static_cast<std::size_t>(i) * w,
                                         b + static_cast<std::size_t>(j) * w, w) == 0;
                    });
      return;
    }
  }
}

namespace {

// A negative row means that no failure is injected.
std::atomic<std::int64_t> failing_row{-1};
std::atomic<bool> failing_throws{false};

// Matches the row's number from row_numbers, not its index i in the partition, so the failure hits
// the same row however the rows are split into ranges.
TableStatus injected_failure(const PartitionRows& rows, std::int64_t start, std::int64_t end) {
  const std::int64_t row = failing_row.load(std::memory_order_relaxed);
  if (row < 0) return {};
  for (std::int64_t i = start; i < end; ++i) {
    if (rows.row_numbers[static_cast<std::size_t>(i)] != row) continue;
    if (failing_throws.load(std::memory_order_relaxed)) {
      throw std::runtime_error("injected compare exception");
    }
    return telva_base::fail(TableDiffError::read("injected compare failure"));
  }
  return {};
}

}  // namespace

namespace internal {

void fail_compare_at_row_for_test(std::int64_t row, bool throws) {
  // The stores are relaxed and give other threads no ordering between them, so set both before the
  // comparing threads start.
  failing_throws.store(throws, std::memory_order_relaxed);
  failing_row.store(row, std::memory_order_relaxed);
}

}  // namespace internal

// Covers the half-open range from start to end, which must not be empty. An error in any column
// returns at once and drops the records gathered so far.
TableResult<CellRecords> compare_rows(const PartitionRows& rows, std::int64_t start,
                                      std::int64_t end) {
  TELVA_CHECK(0 <= start && start < end &&
                  static_cast<std::uint64_t>(end) <= rows.partners.size() &&
                  rows.row_numbers.size() == rows.partners.size(),
              "a compare range lies inside the partition's left rows");
  TELVA_RETURN_NOT_OK(injected_failure(rows, start, end));
  const auto count = static_cast<std::size_t>(end - start);
  // Rounds up to whole words: 130 rows need 3.
  std::vector<std::uint64_t> mask((count + 63) / 64);
  CellRecords out;
  for (const ColumnPlan& plan : rows.plans) {
    const ComparedColumn& column = plan.column;
    const arrow::Array& left = *column.left_values;
    const arrow::Array& right = *column.right_values;
    TELVA_CHECK(left.length() == static_cast<std::int64_t>(rows.partners.size()),
                "a plan holds every left row of its partition");
    // Checks every partner before the comparison, because distinct_mask reads right rows by index
    // without a bounds check.
    for (std::int64_t i = start; i < end; ++i) {
      const std::uint32_t j = rows.partners[static_cast<std::size_t>(i)];
      TELVA_CHECK(j == kNoPartner || j < right.length(), "a partner is a right row");
    }
    // Built once per column and range, ahead of the comparison, so a failure here fails the range
    // even when no cell has changed.
    TELVA_ASSIGN_OR_RETURN(const ColumnRenderers renderers, column_renderers(column));
    const auto row_of = [&rows](std::int64_t i) {
      return rows.row_numbers[static_cast<std::size_t>(i)];
    };

    if (plan.compare == CompareMode::ByHash) {
      for (std::int64_t i = start; i < end; ++i) {
        const std::uint32_t j = rows.partners[static_cast<std::size_t>(i)];
        if (j == kNoPartner) continue;
        TELVA_ASSIGN_OR_RETURN(const auto change, judge_cells(column, rows.hasher, i, j));
        if (!change) continue;
        TELVA_RETURN_NOT_OK(record_change(out, column, renderers, *change, i, j, row_of(i)));
      }
      continue;
    }

    if (plan.compare == CompareMode::Vectorised) {
      distinct_mask(left, right, rows.partners, start, end, mask);
    } else {
      // When the types differ in kind, values are not compared at all: every partnered pair counts
      // as a change unless both cells are null.
      std::fill(mask.begin(), mask.end(), 0);
      for (std::int64_t i = start; i < end; ++i) {
        const std::uint32_t j = rows.partners[static_cast<std::size_t>(i)];
        if (j == kNoPartner) continue;
        if (!is_null_cell(left, i) || !is_null_cell(right, j)) {
          const auto r = static_cast<std::uint64_t>(i - start);
          mask[r >> 6] |= std::uint64_t{1} << (r & 63);
        }
      }
    }
    for (std::size_t w = 0; w < mask.size(); ++w) {
      // Clearing the lowest set bit each time visits just the changed rows, in ascending order: a
      // word of binary 1010 yields bit 1, then bit 3.
      for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
        // With start 100, bit 6 of word 1 is row 170. A set bit implies a partner, so j is a real
        // right row.
        const std::int64_t i = start + static_cast<std::int64_t>(w * 64 + std::countr_zero(bits));
        const std::uint32_t j = rows.partners[static_cast<std::size_t>(i)];
        const bool left_null = is_null_cell(left, i);
        const bool right_null = is_null_cell(right, j);
        TELVA_CHECK(!(left_null && right_null), "two null cells are never a change");
        ChangeKind change =
            column.rules.type_changed ? ChangeKind::TypeChanged : ChangeKind::ValueChanged;
        // A null side outranks the type change: a Null column against Int64 is compared as
        // TypeChanged, yet its records say BecameNonNull. The check above rules out both tests
        // applying at once.
        if (left_null) change = ChangeKind::BecameNonNull;
        if (right_null) change = ChangeKind::BecameNull;
        TELVA_RETURN_NOT_OK(record_change(out, column, renderers, change, i, j, row_of(i)));
      }
    }
  }
  // The records stand in plan order and then by left row, not by key; sort_records brings them
  // into their total order.
  return out;
}

}  // namespace telva_arrow::cells
