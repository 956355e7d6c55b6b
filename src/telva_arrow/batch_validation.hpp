// Full validation of a record batch that comes from outside the engine.
//
// Arrow C++ trusts its arrays: offsets, view buffers, dictionary indices and UTF-8 are read
// without bounds checks, and some kernels stop the process on an internal check. A batch handed
// over by another library through the C data interface can break any of these. Such a batch is
// validated fully exactly once, where it enters the engine: where the binding imports it through
// the C data interface, before the batch is written to its spool file. Everything downstream (the
// hashing loops, the kernels, the renderers) reads batches back from the engine's own spool and
// spill files, which only ever hold validated batches, and relies on that without checking again. A
// new way of feeding batches into the engine must call this function in the same place.
#pragma once

#include <arrow/type_fwd.h>

#include "telva_arrow/error.hpp"

namespace telva_arrow::row_diff {

// `Read` with Arrow's validation message when the batch is not valid Arrow data.
TableStatus validate_batch(const arrow::RecordBatch& batch);

}  // namespace telva_arrow::row_diff
