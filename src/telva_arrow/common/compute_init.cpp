#include "telva_arrow/common/compute_init.hpp"

#include <arrow/compute/exec.h>
#include <arrow/compute/initialize.h>

namespace telva_arrow::common {

TableStatus ensure_compute_initialized() {
  // A function-local static gives thread-safe once-only initialisation.
  static const arrow::Status status = arrow::compute::Initialize();
  return from_arrow(status);
}

arrow::compute::ExecContext* serial_exec_context() {
  static arrow::compute::ExecContext* const context = [] {
    // Never destroyed: pool threads may still use it while static destructors run.
    auto* made = new arrow::compute::ExecContext();
    made->set_use_threads(false);
    return made;
  }();
  return context;
}

}  // namespace telva_arrow::common
