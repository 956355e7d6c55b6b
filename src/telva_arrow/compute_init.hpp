// One-time registration of Arrow's compute kernels.
#pragma once

#include <arrow/status.h>

namespace telva_arrow {

// Registers Arrow's compute functions the first time any caller needs them. Import of the module
// must stay cheap, so this runs on first use and never at import; later calls return the first
// outcome without doing the work again.
arrow::Status ensure_compute_initialized();

}  // namespace telva_arrow
