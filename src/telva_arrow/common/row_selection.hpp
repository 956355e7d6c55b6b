// Selecting rows of arrays and batches while keeping every column's exact Arrow type.
//
// The members rows_added and rows_removed keep the input schema exactly, whatever the columns
// hold, but Arrow C++ 26's filter and take kernels refuse some types: `string_view` and
// `binary_view` (also inside lists, structs, maps and unions, whose kernels gather their children
// with take) and run-end encoded arrays. Each column therefore takes one of four routes, chosen
// from its type:
// - kernel: no view or run-end encoded type anywhere outside dictionary values (a dictionary's
//   selection only gathers its indices): Arrow's filter and take kernels;
// - views: a `string_view` or `binary_view` column itself: a gather of its own into a new
//   compact view array (inline values copied as views, longer ones into one new data block);
// - widened: views nested only under lists, large lists, fixed-size lists, structs and maps:
//   cast to the same type with `large_utf8`/`large_binary` in place of the views, select with
//   the kernel, cast back (both casts are lossless);
// - slices: everything else (run-end encoding, views under unions or list views): the selected
//   runs of rows sliced and joined by `concatenate` (dictionary_concat.hpp), which keeps the
//   column's dictionaries as they are. Exact, but a view array reached this way keeps one
//   reference per run to its source's data buffers; no common input takes this route.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::common {

enum class SelectionRoute : std::uint8_t { Kernel, Views, Widened, Slices };

// The route rows of a column of `type` are selected by.
SelectionRoute selection_route(const arrow::DataType& type);

// A boolean array of the mask, without nulls.
TableResult<std::shared_ptr<arrow::BooleanArray>> mask_array(const std::vector<bool>& mask);

// The rows of `array` whose mask entry is true, in row order, with exactly the array's type.
// `mask` has one entry per row and no nulls.
TableResult<std::shared_ptr<arrow::Array>> filter_array(const std::shared_ptr<arrow::Array>& array,
                                                        const arrow::BooleanArray& mask);

// The rows of `array` at `indices` (each below the array's length), in index order, with exactly
// the array's type.
TableResult<std::shared_ptr<arrow::Array>> take_array(const std::shared_ptr<arrow::Array>& array,
                                                      const std::vector<std::uint32_t>& indices);

// Every column of the batch filtered by `mask` (one entry per row), under the batch's schema.
// The batch itself when every row is selected.
TableResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::BooleanArray& mask);

// A batch of `columns` under `schema` with `rows` rows, checked (column count, types, lengths)
// the cheap way; a mismatch is `Read` with Arrow's message.
TableResult<std::shared_ptr<arrow::RecordBatch>> assemble_batch(
    std::shared_ptr<arrow::Schema> schema, std::int64_t rows, arrow::ArrayVector columns);

using BatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Appends the rows of `batch` whose mask entry is true, as one batch, to `out` (nothing when none
// is). A selection of at most half the rows is unshared, so that it does not keep the source's
// large buffers alive.
TableStatus push_filtered(const std::shared_ptr<arrow::RecordBatch>& batch,
                          const std::vector<bool>& mask, BatchList& out);

}  // namespace telva_arrow::common
