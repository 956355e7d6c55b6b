// One-time registration of Arrow's compute kernels.
#pragma once

#include <arrow/compute/type_fwd.h>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::common {

// Registers Arrow's compute functions the first time any caller needs them. Import of the module
// must stay cheap, so this runs on first use and never at import; later calls return the first
// outcome without doing the work again.
TableStatus ensure_compute_initialized();

// The execution context of every compute call of the engine: the default memory pool and
// `use_threads` off. The engine owns its threads; a compute call, whether on the diff worker or on
// a pool thread, never hands work to Arrow's global CPU pool. Shared read-only by all threads.
arrow::compute::ExecContext* serial_exec_context();

}  // namespace telva_arrow::common
