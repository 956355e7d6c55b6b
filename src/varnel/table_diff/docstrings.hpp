// The user-facing documentation of the table diff's function and classes. The first line of each
// function and method is the text signature CPython reads, followed by "--" and an empty line.
#pragma once

namespace varnel::table_diff::docstrings {

// Keep the signature in step with the keyword table and the "OO|$OO" format in diff_tables_impl:
// key and threads sit after the "$", so they are keyword-only, and key is parsed as optional and
// then checked by hand. In the example, id 1 is only in old (removed), id 3 only in new (added),
// and id 2 goes from "b" to "B" (changed). The 1024 is repeated here as text, while the error
// message takes its number from the engine's limit.
inline constexpr const char* kDiffTables =
    "diff_tables(left, right, *, key, threads=None)\n"
    "--\n"
    "\n"
    "Diffs two Arrow tables.\n"
    "\n"
    "Example::\n"
    "\n"
    "    import pyarrow as pa, varnel\n"
    "\n"
    "    old = pa.table({\"id\": [1, 2], \"v\": [\"a\", \"b\"]})\n"
    "    new = pa.table({\"id\": [2, 3], \"v\": [\"B\", \"c\"]})\n"
    "    diff = varnel.diff_tables(old, new, key=[\"id\"])\n"
    "    diff.summary()   # rows_added 1, rows_removed 1, rows_changed 1, ...\n"
    "\n"
    "left, right\n"
    "    The old and the new table: any objects implementing the Arrow PyCapsule interface\n"
    "    (__arrow_c_stream__ or __arrow_c_array__): pyarrow Tables, RecordBatches and\n"
    "    RecordBatchReaders, polars DataFrames, DuckDB relations, nanoarrow streams. Each is read\n"
    "    once and kept in place while the memory the kept batches take (what their producer\n"
    "    allocated around them included) plus what the diff builds per row (48 bytes for every\n"
    "    left row, 32 for every right one) stays within half the memory available to the process\n"
    "    when the call starts (its control group's limit included, and less when other programs\n"
    "    take memory meanwhile). The rest goes to an anonymous temporary file (in TMPDIR, else\n"
    "    /tmp) that is gone when the call returns, and kept batches are written there too, the\n"
    "    last ones first, as soon as rows read later or the memory leave no room for them, so\n"
    "    tables larger than memory can be diffed. A reader (a RecordBatchReader or any other\n"
    "    stream) is consumed by the diff: one that was already read reads as an empty table, and\n"
    "    one reader passed as both sides gives the right side nothing.\n"
    "key : list of str\n"
    "    The primary-key column names, required and non-empty; every key column must exist on\n"
    "    both sides with the same type. A single string is refused: write key=[\"id\"].\n"
    "threads : int or None, default None\n"
    "    The number of worker threads of the row diff. None means the machine's available\n"
    "    parallelism, 1 runs single-threaded, and a value below 1 or above 1024 (the most the\n"
    "    table engine runs) is a ValueError. The diff runs single-threaded (ignoring threads)\n"
    "    only when both sides stay under 50,000 rows and under 64 MB of decoded data; either\n"
    "    bound reached first uses the requested threads. The output is identical at any thread\n"
    "    count.\n"
    "\n"
    "Returns a TableDiff. A column nested more than 128 levels deep raises MaxDepthError;\n"
    "every other failure of the diff (a missing key column, key types that differ, table data\n"
    "that cannot be read) raises ValueError with a message that names the column at fault or\n"
    "says what could not be read. An exception raised by an input's own __arrow_c_stream__\n"
    "call propagates unchanged.";

// Starts with prose instead of a signature block. One changed row can yield several
// cells_changed() rows, so the two counts in summary() may differ.
inline constexpr const char* kTableDiff =
    "The result of [`diff_tables`]: the schema diff and the row-level members.\n"
    "\n"
    "rows_added() and rows_removed() hold the rows whose key is on one side only, in that\n"
    "side's schema; cells_changed() holds one row per changed cell of a row present on both\n"
    "sides; duplicate_keys() holds the keys that occur more than once on either side, with their\n"
    "counts. Each is an ArrowTable; schema and schema_arrow describe the changed columns,\n"
    "summary() counts everything and to_json() writes the whole diff. The object never changes.";

// For a column found only on the right, "change" is "added" and both "left_type" and
// "left_nullable" are None; "type_changed" fills both sides.
inline constexpr const char* kSchema =
    "The schema changes as a list of dicts, one per changed column, each with \"column\",\n"
    "\"change\" (\"added\", \"removed\" or \"type_changed\"), \"left_type\", \"right_type\",\n"
    "\"left_nullable\" and \"right_nullable\"; None stands for the side that lacks the column.";

// DiffJob::run builds the schema-change batch on the worker, so a failure to build it is raised by
// diff_tables itself.
inline constexpr const char* kSchemaArrow =
    "The schema diff as an Arrow-exportable table: it implements __arrow_c_stream__, with one\n"
    "row per changed column and the columns of the schema property.";

// The $self marker lets inspect drop the bound argument from the displayed signature. A row with
// two differing cells counts once in rows_changed and twice in cells_changed.
inline constexpr const char* kSummary =
    "summary($self)\n"
    "--\n"
    "\n"
    "Counts of each kind of change: the schema counts (`columns_added`,\n"
    "`columns_removed`, `columns_type_changed`), then rows_added, rows_removed, rows_changed,\n"
    "duplicate_keys, null_keys (distinct keys with a null component) and cells_changed, as a\n"
    "dict of ints.";

// The cap applies to the four members together: 6,000 added plus 4,000 removed rows still fit, and
// one more row object of any kind raises.
inline constexpr const char* kToJson =
    "to_json($self)\n"
    "--\n"
    "\n"
    "The full diff as a JSON string: the schema diff, the summary, and\n"
    "the rows of the four members as objects of strings (null for a null cell). The document\n"
    "holds at most 10,000 row objects; a larger diff raises ValueError naming the count and the\n"
    "cap, and its members are read through the Arrow-returning methods instead.";

// The metadata survives the export: stream_field puts it on the stream's field, and honour_request
// keeps it in place of the request's own.
inline constexpr const char* kRowsAdded =
    "rows_added($self)\n"
    "--\n"
    "\n"
    "Rows present only on the right (added), in the right table's schema and\n"
    "metadata, as an ArrowTable.";

// This schema can differ from that of rows_added() when columns changed between the sides, so the
// two tables may not concatenate directly.
inline constexpr const char* kRowsRemoved =
    "rows_removed($self)\n"
    "--\n"
    "\n"
    "Rows present only on the left (removed), in the left table's schema and\n"
    "metadata, as an ArrowTable.";

// Old and new values are text because one column has to hold values from table columns of
// different types. Key columns need no such conversion, since their types must match on both
// sides.
inline constexpr const char* kCellsChanged =
    "cells_changed($self)\n"
    "--\n"
    "\n"
    "Per-cell changes for rows present on both sides with differing non-key\n"
    "values: the key columns, then the column name, the old and new values as text and the\n"
    "kind of change, one row per changed cell, as an ArrowTable.";

// Repeating on one side is enough: a key seen once on the left and twice on the right is listed
// with counts 1 and 2, and those three rows stay out of the diff.
inline constexpr const char* kDuplicateKeys =
    "duplicate_keys($self)\n"
    "--\n"
    "\n"
    "Keys appearing more than once on either side: the key columns, then\n"
    "left_count and right_count, as an ArrowTable. Rows with such keys are not diffed.";

// Has no constructor signature because the type disallows instantiation from Python;
// new_arrow_table makes the objects.
inline constexpr const char* kArrowTable =
    "An Arrow record batch exposed to Python through the Arrow `PyCapsule`\n"
    "interface (__arrow_c_stream__ and __arrow_c_schema__): pyarrow.table(t),\n"
    "polars.DataFrame(t) and, with pyarrow installed, pandas (t.to_pyarrow().to_pandas()) can\n"
    "consume it; len(t) is its row count and to_pyarrow() makes a pyarrow.Table of it.";

// Only a well-formed request can be ignored: a non-capsule or a malformed schema raises. The safe
// cast is tried on the actual data, so asking for int8 when an int64 column holds 300 leaves the
// table's own types in the stream.
inline constexpr const char* kArrowCStream =
    "__arrow_c_stream__($self, requested_schema=None)\n"
    "--\n"
    "\n"
    "Exports this table as an Arrow C stream (one record batch) in a\n"
    "PyCapsule named \"arrow_array_stream\". A requested_schema capsule is honoured when the\n"
    "table can be cast to it, and ignored otherwise.";

// Reports the batch's own schema and takes no request, so it can differ from a stream that was
// cast for a consumer.
inline constexpr const char* kArrowCSchema =
    "__arrow_c_schema__($self)\n"
    "--\n"
    "\n"
    "Exports the schema of this table as an Arrow C schema in a `PyCapsule`.";

// Passes this object to pyarrow.table. Only a missing module becomes the ImportError with the
// install hint; other import failures propagate unchanged.
inline constexpr const char* kToPyarrow =
    "to_pyarrow($self)\n"
    "--\n"
    "\n"
    "This table as a `pyarrow.Table`.";

}  // namespace varnel::table_diff::docstrings
