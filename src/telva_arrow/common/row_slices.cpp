#include "telva_arrow/common/row_slices.hpp"

#include <algorithm>

namespace telva_arrow::common {

std::vector<std::shared_ptr<arrow::RecordBatch>> row_slices(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  const std::int64_t rows = batch->num_rows();
  if (rows <= SLICE_ROWS) return {batch};
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  slices.reserve(static_cast<std::size_t>((rows + SLICE_ROWS - 1) / SLICE_ROWS));
  for (std::int64_t offset = 0; offset < rows; offset += SLICE_ROWS) {
    slices.push_back(batch->Slice(offset, std::min(SLICE_ROWS, rows - offset)));
  }
  return slices;
}

}  // namespace telva_arrow::common
