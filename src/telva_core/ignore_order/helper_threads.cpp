/*
 * Counts the CPUs the calling thread may run on, at least one.
 */
#include "telva_core/ignore_order/helper_threads.hpp"

#include <sched.h>

namespace telva_core::ignore_order::threads {

std::size_t available_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails if the kernel's CPU mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  // Zero means the count is unknown.
  return n > 0 ? n : 1;
}

}  // namespace telva_core::ignore_order::threads
