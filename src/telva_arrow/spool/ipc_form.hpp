// Batches in a form Arrow C++'s IPC stream writer writes correctly.
//
// Arrow C++ 26's writer mishandles a union array that has an offset: it reads the union's type ids
// past the end of their buffer (pyarrow's own writer does the same). A union column cut into row
// slices, or a union below a sliced struct, list or union (the writer slices children with their
// parent), would crash the process on its way into a spool file. A column that holds a union
// anywhere and has an offset at any node is therefore written as its compact copy starting at
// offset 0 (`common::compacted`: the column cut to the rows its window reaches, so that a slice of
// a large batch copies its own rows only, then concatenated alone). Every other column is written
// as it is.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/result.h>

#include <memory>

namespace telva_arrow::spool {

// A batch of the same schema and rows in which each column that cannot be written as it is was
// replaced by its compact copy; null when every column can be written as it is.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> ipc_writable(const arrow::RecordBatch& batch);

}  // namespace telva_arrow::spool
