// A column holding a union, cut down to what its window reaches.
//
// Arrow C++ slices an array by moving its node's offset and keeps every child whole: a struct's, a
// sparse union's and a fixed-size list's children are read through the parent's offset, a list's
// through its offsets, and a dense union's through the offsets its rows hold. Arrow's
// concatenation copies the children of every dense-union chunk whole, whatever rows the chunk
// holds: a column whose rows are selected as many short slices of one batch (row_selection.hpp)
// would copy each child once per slice, in time and memory the square of the batch, and be refused
// past 2 GiB of one child ("offset overflow while concatenating arrays", or a builder's "Capacity
// error"). Arrow's IPC stream writer reads the type ids of a union with an offset past their
// buffer. Every concatenation of such a column, and every such column on its way into a spool
// file, is therefore first cut to its window here.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>

namespace telva_arrow::common {

// Whether a sparse or dense union lies anywhere in `type`: under extension types, in a
// dictionary's values, in run-end encoded values.
bool holds_union(const arrow::DataType& type);

// `data` with each union node, and each node above one (struct, list, large list, list view,
// fixed-size list, map, extension types over them), rebuilt at offset 0 over only what its window
// reaches: a dense union's children cut to the child rows from the first its rows point at to the
// last (its offsets rebased), a sparse union's, a struct's and a fixed-size list's to the rows of
// the window, a list's to the values its slots reach (its offsets rebased), a list view's to the
// values its valid slots reach. Only offsets and sizes, and validity bitmaps not at a byte
// boundary, are copied; every other buffer is shared. Nodes that hold no union are left as they
// are, sliced to their window, and so are a run-end encoded node, whose children Arrow's
// concatenation reads by the runs its window reaches, and a dictionary's values, which every slice
// of the column shares. The very same data when its type holds no union. Fails on a type code or
// child offset the union's rows should not hold (the intake's checks refuse such input before
// this).
arrow::Result<std::shared_ptr<arrow::ArrayData>> union_window(
    const std::shared_ptr<arrow::ArrayData>& data);

}  // namespace telva_arrow::common
