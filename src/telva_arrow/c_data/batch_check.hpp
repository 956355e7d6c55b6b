// The check of an imported record batch's data before anything reads its values.
//
// Arrow C++ trusts its arrays: offsets, view buffers, union type ids, run ends and dictionary
// indices are read without bounds checks, and some of its code stops the process on an internal
// check (the IPC writer slices a list's values at its offsets). A batch handed over by another
// library can break any of these, even one that passes Arrow's own full validation: a fixed-size
// list whose offset runs past its values, an empty list whose one offset points past them. So an
// imported batch is checked here exactly once, where it enters the engine, before it is written to
// its spool file; everything downstream reads the engine's own spool and spill files, which only
// ever hold checked batches, and relies on that without checking again.
//
// The check keeps what makes reading safe and nothing more. Values that are well formed but
// outside what their type usually holds (a Date64 that is not a whole day, a time of day past
// midnight, a decimal with more digits than its precision) are not refused: the encoding and the
// renderer give them their own texts and hashes. Null counts are not compared with the bitmaps:
// the import derives them from the bitmaps (c_array_import.hpp).
//
// The check is split so that the rows of a large batch can be checked in parallel slices: the
// layout once per batch, then any number of row windows, from any threads at once. Everything a
// window's rows reach is checked with it, except dictionaries, which every row shares and the
// layout step checks whole. Each step is also there per column, whose checks need nothing of the
// other columns: a batch fails a step exactly when one of its columns does, and reports the first
// such column.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <vector>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::c_data {

// Once per batch: the layout of every column at any depth (buffer sizes against lengths and
// offsets, child counts and lengths, as Arrow's structural validation checks them), and the rows
// of every dictionary in full. `Read` naming the column on failure.
TableStatus check_batch_layout(const arrow::RecordBatch& batch);

// The rows [begin, end) of every column and everything they reach: offsets within and monotone
// over what they index (lists, large lists, maps, binaries and strings), fixed-size lists' values,
// list views' offsets and sizes, union type ids and dense offsets, run ends, dictionary indices,
// the views of view types against their buffers, map entries and keys without nulls, UTF-8 of
// text. The layout must have passed check_batch_layout. `Read` naming the column on failure.
TableStatus check_batch_rows(const arrow::RecordBatch& batch, std::int64_t begin, std::int64_t end);

// Data that passed both steps once and whose buffers were written to since, as an input's
// producer may do while it runs (it breaks its contract, but the process must not die of it): the
// rows [begin, end) of the column, everything they reach but dictionaries, for what reading them
// safely relies on (offsets, sizes, indices, type ids, run ends, views against their buffers),
// not for what only judges values (the UTF-8 of text, a view's prefix against its data). Buffer
// sizes, lengths and child counts are the engine's own and cannot have changed. `Read` naming the
// column on failure, as `check_column_rows` words it.
TableStatus recheck_column_rows(const arrow::RecordBatch& batch, int column, std::int64_t begin,
                                std::int64_t end);
// The dictionaries below the column, at any depth, each to be rechecked whole; and the recheck of
// one of them, which the rows check above does not reach.
std::vector<const arrow::ArrayData*> column_dictionaries(const arrow::RecordBatch& batch,
                                                         int column);
TableStatus recheck_dictionary(const arrow::RecordBatch& batch, int column,
                               const arrow::ArrayData& dictionary);

// The two steps for the column at `column` alone.
TableStatus check_column_layout(const arrow::RecordBatch& batch, int column);
TableStatus check_column_rows(const arrow::RecordBatch& batch, int column, std::int64_t begin,
                              std::int64_t end);

}  // namespace telva_arrow::c_data
