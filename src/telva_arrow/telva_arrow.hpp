// The table engine's public surface: everything the binding uses, in one header, and nothing
// else. The rest of src/telva_arrow is internal to the engine; a module's parts that only the
// engine and its tests reach are declared in its `*_internal.hpp`.
//
// - diff_inputs (table_driver.hpp) with TableDiffOptions (plan/options.hpp): one table diff of two
//   inputs into a TableDiff (output/table_diff.hpp);
// - TableDiffError and the TableResult/TableStatus returns (common/error.hpp);
// - the Arrow C Data Interface: importing schemas, arrays and streams, and exporting a stream
//   (c_data/);
// - the intake the binding feeds each input's imported batches to, and the TableInput it hands
//   back (intake/);
// - type display and the compute set-up (common/);
// - the schema comparison: the kinds of schema change and their names, the nesting limit
//   (schema/schema_diff.hpp).
#pragma once

#include "telva_arrow/c_data/c_array_check.hpp"
#include "telva_arrow/c_data/c_array_import.hpp"
#include "telva_arrow/c_data/c_schema_import.hpp"
#include "telva_arrow/c_data/c_stream_export.hpp"
#include "telva_arrow/c_data/c_stream_import.hpp"
#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/intake/held_budget.hpp"
#include "telva_arrow/intake/input_intake.hpp"
#include "telva_arrow/intake/spooled_input.hpp"
#include "telva_arrow/output/table_diff.hpp"
#include "telva_arrow/plan/options.hpp"
#include "telva_arrow/schema/schema_diff.hpp"
#include "telva_arrow/table_driver.hpp"
