// The check of a producer's C structs (struct ArrowArray) before anything reads them.
//
// Arrow C++'s importer trusts every node it is handed: it reads buffers at the node's offset,
// follows child and dictionary pointers and computes buffer sizes from lengths and offsets, so a
// negative offset, a null buffer array or child, a released child or a length whose byte size
// overflows is read before any validation can refuse it. The import of a record batch therefore
// walks the whole tree first, root and columns at any depth, against the type the schema gave:
// struct pointers, release callbacks, buffer and child counts of each layout, non-negative
// lengths, offsets and null counts, buffers present wherever they hold bytes, and the variadic
// buffers of view types with their sizes buffer.
//
// What the buffers hold is left to the data check (batch_check.hpp), and the C data interface
// carries no buffer sizes: a producer whose buffers are shorter than its lengths say cannot be
// caught here or anywhere.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

namespace telva_arrow::c_data {

// Checks that every field name and every timestamp's time zone of the schema, at any depth, is
// UTF-8, as the C data interface defines them: results copy names and zones into Utf8 columns. A
// failure carries the malformed-input mark (is_malformed_input).
arrow::Status check_field_names(const arrow::Schema& schema);

// Whether `status` comes from one of the checks above: the input is malformed, which the binding
// reports as ValueError whatever form of the interface delivered it.
bool is_malformed_input(const arrow::Status& status) noexcept;

}  // namespace telva_arrow::c_data
