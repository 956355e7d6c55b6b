/*
 * Turns Arrow's full validation of a batch into a TableStatus.
 */
#include "telva_arrow/batch_validation.hpp"

#include <arrow/record_batch.h>

namespace telva_arrow::row_diff {

TableStatus validate_batch(const arrow::RecordBatch& batch) {
  // Unlike Validate(), this also checks values, so cost grows with the data.
  TELVA_ARROW_RETURN_NOT_OK(batch.ValidateFull());
  return {};
}

}  // namespace telva_arrow::row_diff
