#include "telva_arrow/compute_init.hpp"

#include <arrow/compute/initialize.h>

namespace telva_arrow {

arrow::Status ensure_compute_initialized() {
  // A function-local static gives thread-safe once-only initialisation.
  static const arrow::Status status = arrow::compute::Initialize();
  return status;
}

}  // namespace telva_arrow
