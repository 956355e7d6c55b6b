/*
 * Cuts a batch into consecutive slices of at most `kSliceRows` rows, in row order; a batch that
 * already fits, an empty one included, is returned itself as the only entry.
 */
#include "telva_arrow/common/row_slices.hpp"

#include <algorithm>

namespace telva_arrow::common {

std::vector<std::shared_ptr<arrow::RecordBatch>> row_slices(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  const std::int64_t rows = batch->num_rows();
  if (rows <= kSliceRows) return {batch};
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  slices.reserve(static_cast<std::size_t>((rows + kSliceRows - 1) / kSliceRows));
  for (std::int64_t offset = 0; offset < rows; offset += kSliceRows) {
    slices.push_back(batch->Slice(offset, std::min(kSliceRows, rows - offset)));
  }
  return slices;
}

}  // namespace telva_arrow::common
