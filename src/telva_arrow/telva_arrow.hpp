// The table engine's public surface: everything the binding uses, in one header. The rest of
// src/telva_arrow is internal to the engine.
//
// - diff_inputs (table_driver.hpp) with TableDiffOptions (options.hpp): one table diff of two
//   inputs into a TableDiff (output/table_diff.hpp);
// - TableDiffError and the TableResult/TableStatus returns (base/error.hpp);
// - the Arrow C Data Interface: importing schemas, arrays and streams, validating what was
//   imported, and exporting a stream (c_data/);
// - the spool the binding copies each input into, and the TableInput it reads back
//   (spool/spool.hpp, spool/spool_reader.hpp, base/table_input.hpp);
// - the row slices imported batches are cut into, type display and the compute set-up (base/);
// - the schema comparison: the kinds of schema change and their names, the nesting limit
//   (schema/schema_diff.hpp);
// - the scoped threads of the binding's reading pipeline (pool/; its bounded queue is the base
//   library's, telva_base/bounded_queue.hpp).
#pragma once

#include "telva_arrow/base/compute_init.hpp"
#include "telva_arrow/base/error.hpp"
#include "telva_arrow/base/row_slices.hpp"
#include "telva_arrow/base/table_input.hpp"
#include "telva_arrow/base/type_display.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/c_data/c_array_check.hpp"
#include "telva_arrow/c_data/c_array_import.hpp"
#include "telva_arrow/c_data/c_schema_import.hpp"
#include "telva_arrow/c_data/c_stream_export.hpp"
#include "telva_arrow/c_data/c_stream_import.hpp"
#include "telva_arrow/options.hpp"
#include "telva_arrow/output/table_diff.hpp"
#include "telva_arrow/pool/scoped_threads.hpp"
#include "telva_arrow/schema/schema_diff.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_arrow/table_driver.hpp"
