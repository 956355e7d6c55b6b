/*
 * Casts a float column to Float64 and rewrites its values into a fresh buffer in which values that
 * count as equal have equal bits, while the cast array's validity bitmap, null count and offset
 * are reused.
 */
#include "telva_arrow/cells/canonical_floats.hpp"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/cast.h>

#include <bit>
#include <cmath>

#include "telva_arrow/common/compute_init.hpp"

namespace telva_arrow::cells {

TableResult<std::shared_ptr<arrow::Array>> canonical_floats(
    const std::shared_ptr<arrow::Array>& column) {
  TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
  TELVA_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast,
                         from_arrow(arrow::compute::Cast(*column, arrow::float64(),
                                                         arrow::compute::CastOptions::Safe(),
                                                         common::serial_exec_context())));
  const auto& data = *cast->data();
  // Counts the slots before the offset too, since the reused validity bitmap is addressed by the
  // same offset: offset 3 and length 5 need 8 slots.
  const std::int64_t slots = data.offset + data.length;
  TELVA_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::Buffer> values,
      from_arrow(arrow::AllocateBuffer(slots * static_cast<std::int64_t>(sizeof(double)))));
  // The explicit 0 replaces the array's own offset, so `in` and `out` share absolute slot numbers.
  const double* in = data.GetValues<double>(1, 0);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  // Slots before the offset are never read; they are written so the buffer holds no garbage.
  for (std::int64_t i = 0; i < data.offset; ++i) out[i] = 0.0;
  for (std::int64_t i = data.offset; i < slots; ++i) {
    const double x = in[i];
    // Adding 0.0 turns -0.0 into +0.0 and leaves other numbers as they are.
    out[i] = std::isnan(x) ? std::bit_cast<double>(0x7FF8000000000000ULL) : x + 0.0;
  }
  auto result =
      arrow::ArrayData::Make(arrow::float64(), data.length, {data.buffers[0], std::move(values)},
                             data.null_count, data.offset);
  return arrow::MakeArray(result);
}

}  // namespace telva_arrow::cells
