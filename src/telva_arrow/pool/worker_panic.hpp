// The conversion of a pool thread's escaped exception into the engine's `WorkerPanic` error,
// shared by every pool of the table engine.
#pragma once

#include <exception>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::pool {

// `WorkerPanic` whose message is the payload's text: `what()` of a std::exception (an
// `InternalError` of a broken invariant carries its check's message), a thrown std::string or C
// string; for any other payload "worker thread panicked". Fails only when the message cannot be
// allocated (std::bad_alloc on the joining thread).
TableDiffError worker_panic_error(const std::exception_ptr& payload);

}  // namespace telva_arrow::pool
