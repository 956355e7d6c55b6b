// Internals of the spool module shared with its tests.
#pragma once

#include <arrow/ipc/options.h>

#include <memory>

#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::spool::internal {

// Whether `open` may create an unnamed file (O_TMPFILE). Tests pass `Refused` to take the path of
// a file system that refuses unnamed files, which no mountable file system here does.
enum class UnnamedFiles : bool { Allowed, Refused };

TableResult<OpenedSpool> open(const std::shared_ptr<arrow::Schema>& schema, UnnamedFiles unnamed);

// The options every spool file is written with.
arrow::ipc::IpcWriteOptions write_options();

}  // namespace telva_arrow::spool::internal
