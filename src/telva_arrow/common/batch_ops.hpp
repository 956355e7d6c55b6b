// Batch operations shared by the passes: concatenating a list of batches into one, copying small
// views of large buffers out into compact buffers of their own, and copying out of memory a result
// must not keep.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <span>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::common {

// An array of `type` without rows, and a batch of `schema` without rows, whole at every depth:
// each node has the buffers its layout names (an offsets buffer holds its one zero), every child
// and a dictionary's values. Arrow C++'s MakeEmpty goes through builders, which it has none of for
// an extension type below the top level (a struct or list holding a uuid); its arrays of nulls
// leave out the children of a union under an extension type, read a type code a union without
// members does not have, and give a run-end encoded child a validity bitmap. So each node is built
// here from its type's layout.
arrow::Result<std::shared_ptr<arrow::Array>> empty_array(
    const std::shared_ptr<arrow::DataType>& type);
arrow::Result<std::shared_ptr<arrow::RecordBatch>> empty_batch(
    const std::shared_ptr<arrow::Schema>& schema);

// One batch under `schema` holding every row of `batches` in order; the empty batch of the schema
// when there are none. Without fields, a batch of no columns whose row count is the total. Every
// batch must have at least the schema's columns. A single batch keeps its columns (no copy).
// Columns are joined by `concatenate` (dictionary_concat.hpp), which also takes dictionaries
// holding a null entry and keeps the bits of floats in dictionaries.
TableResult<std::shared_ptr<arrow::RecordBatch>> concat_or_empty(
    const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// A copy of `array` whose buffers no longer hold on to allocations much larger than what the
// array uses, or null when nothing needed copying (and always for dictionary arrays).
//
// A buffer is copied when twice the bytes the array uses of it, plus 64, is less than the size of
// the allocation behind it (the root of its parent chain); the copy gets an allocation of those
// bytes rounded up to 64, aligned to 128 bytes. Arrow C++ slices arrays by an offset into whole
// buffers, so each array node is first re-expressed as slices of exactly the bytes its offset and
// length reach (the offset reduced to below 8, so bitmaps stay byte-aligned and keep their bit
// offset); children addressed through the parent's offset (struct, sparse union, fixed-size list)
// are sliced with it. Offsets keep their values, so the data of a string or list is used from the
// start of its buffer, as the offsets address it.
TableResult<std::shared_ptr<arrow::Array>> unshared(const std::shared_ptr<arrow::Array>& array);

// `batch` with every buffer that is not aligned for the values it holds copied into aligned
// memory, at any depth, dictionaries included (an aligned value buffer is the width of its values,
// up to 8 bytes; bitmaps, text bytes and fixed-size binaries need no alignment); the very same
// batch when nothing needed it. Each node is re-expressed first as slices of what its offset and
// length reach, as `unshared` does, so a slice of a large column copies only the bytes of its rows
// (the values of a list, a map or a dense union are copied whole when they need copying).
arrow::Result<std::shared_ptr<arrow::RecordBatch>> aligned_batch(
    std::shared_ptr<arrow::RecordBatch> batch);

// `batch` with every column replaced by its unshared copy where one was made; the very same batch
// when no column needed one.
TableResult<std::shared_ptr<arrow::RecordBatch>> unshared_batch(
    std::shared_ptr<arrow::RecordBatch> batch);

// Whether a buffer lies in memory that must not outlive the diff (see `owned_batch`).
using ForeignMemory = std::function<bool(const arrow::Buffer& buffer)>;

// `batch` with no buffer left in memory that `foreign` names, at any depth, dictionaries included:
// each column holding one is copied into buffers of its own, of the rows it holds (a few rows of a
// large input buffer copy those rows); the very same batch when no column holds one.
TableResult<std::shared_ptr<arrow::RecordBatch>> owned_batch(
    std::shared_ptr<arrow::RecordBatch> batch, const ForeignMemory& foreign);

}  // namespace telva_arrow::common
