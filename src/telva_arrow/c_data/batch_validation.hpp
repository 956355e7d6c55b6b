// Validation of a record batch that comes from outside the engine, whole: its layout and all its
// rows (batch_check.hpp, which says what is checked and what is not).
//
// A batch handed over by another library through the C data interface is cut into row slices
// (`row_slices.hpp`) and every slice is validated exactly once, where it enters the engine: where
// the binding imports it through the C data interface, before the slice is kept in memory or
// written to its spool file. Everything downstream (the hashing loops, the kernels, the renderers)
// reads only validated slices, or batches back from the engine's own spool and spill files, and
// relies on that without checking again. A new way of feeding batches into the engine must call
// `validate_slice` (or `validate_slices`) in the same place.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <span>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/pool/helper_pool.hpp"

namespace telva_arrow::c_data {

// `Read` naming the column when the batch is not data the engine can read safely.
TableStatus validate_batch(const arrow::RecordBatch& batch);

// One slice of an imported batch, and that batch.
struct ImportedSlice {
  const arrow::RecordBatch* batch;
  const arrow::RecordBatch* slice;
};

// Validates one slice: every check that data from outside must pass before the engine reads it. A
// failing slice is reported with the message of its whole batch, which names rows by their place
// in the batch as the producer handed it over; only a fault no whole-batch check sees keeps the
// slice's own message.
TableStatus validate_slice(const ImportedSlice& slice);

// The place of the first slice in their order that `validate_slice` refuses, whatever the
// scheduling, or `slices.size()` when every one passes; checked on the calling thread and
// `helpers`, each imported batch's layout once. Errors only when a check escapes as an exception.
TableResult<std::size_t> first_invalid_slice(std::span<const ImportedSlice> slices,
                                             pool::HelperPool& helpers);
// The same on up to `threads` threads started for the call.
TableResult<std::size_t> first_invalid_slice(std::span<const ImportedSlice> slices,
                                             std::uint64_t threads);

// Validates the slices on the calling thread and `helpers`; the error of the first failing slice
// in their order, whatever the scheduling.
TableStatus validate_slices(std::span<const ImportedSlice> slices, pool::HelperPool& helpers);
// The same on up to `threads` threads started for the call.
TableStatus validate_slices(std::span<const ImportedSlice> slices, std::uint64_t threads);

// Rechecks slices that passed validation once, when their producer may have written to their
// buffers since (Python code ran while they were held): what reading them safely relies on
// (`recheck_column_rows`, batch_check.hpp). The error of the first failing slice in their order,
// on the calling thread and `helpers`.
TableStatus recheck_slices(std::span<const std::shared_ptr<arrow::RecordBatch>> slices,
                           pool::HelperPool& helpers);
// The same on up to `threads` threads started for the call.
TableStatus recheck_slices(std::span<const std::shared_ptr<arrow::RecordBatch>> slices,
                           std::uint64_t threads);

}  // namespace telva_arrow::c_data
