// Export of one array as an Arrow C stream (struct ArrowArrayStream).
//
// The table diff hands each of its result tables out as a stream of exactly one batch. The stream
// describes itself by a whole field (name, nullability and metadata, not only a type), which
// Arrow C++'s stream exporters do not offer for a single array, so this small producer does it:
// get_schema exports the field, the first get_next exports the array, every later one reports the
// end. The stream shares the array's buffers and keeps them alive until its consumer releases it.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/type_fwd.h>

#include <memory>

namespace telva_arrow::c_data {

// Fills `out` (which must be released or fresh) with a stream over `array` described by `field`.
// The consumer owns the stream and must release it.
void export_single_array_stream(std::shared_ptr<arrow::Field> field,
                                std::shared_ptr<arrow::Array> array, ArrowArrayStream* out);

}  // namespace telva_arrow::c_data
