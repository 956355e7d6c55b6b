// The check of a producer's C structs that the array import runs before anything reads them
// (c_array_check.hpp says what it checks).
#pragma once

#include <arrow/c/abi.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include "telva_arrow/c_data/c_array_check.hpp"

namespace telva_arrow::c_data {

// Checks every node below `root`, a struct array whose children are the schema's columns, against
// the columns' types, and the root's null count as a column's is checked; the root's lengths and
// counts are checked by the caller. A failure is Invalid with a message that names the column (or
// the batch, for the root) and carries the malformed-input mark (is_malformed_input).
arrow::Status check_column_structs(const ArrowArray& root, const arrow::Schema& schema);

}  // namespace telva_arrow::c_data
