#include "telva_arrow/plan/options.hpp"

#include <algorithm>
#include <utility>

#include "telva_base/machine.hpp"
#include "telva_base/machine_internal.hpp"

namespace telva_arrow::plan {

std::uint64_t available_parallelism() {
  return std::min(telva_base::machine::available_cpus(), MAX_THREADS);
}

namespace internal {

std::uint64_t default_thread_count(std::optional<std::uint64_t> affinity_cpus,
                                   std::optional<std::uint64_t> online_cpus,
                                   std::optional<std::uint64_t> cgroup_limit) {
  return std::min(
      telva_base::machine::internal::cpu_count(affinity_cpus, online_cpus, cgroup_limit),
      MAX_THREADS);
}

}  // namespace internal

TableDiffOptions TableDiffOptions::make(std::vector<std::string> key) {
  TableDiffOptions options;
  options.key = std::move(key);
  options.threads = available_parallelism();
  return options;
}

TableResult<TableDiffOptions> TableDiffOptions::with_threads(std::uint64_t n) && {
  if (n > MAX_THREADS) return telva_base::fail(TableDiffError::too_many_threads(n, MAX_THREADS));
  if (n != 0) threads = n;
  return std::move(*this);
}

}  // namespace telva_arrow::plan
