// The options of one table diff: the key columns and the number of worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telva_arrow/base/error.hpp"

namespace telva_arrow::plan {

// The most worker threads a diff may use.
inline constexpr std::uint64_t MAX_THREADS = 1024;

struct TableDiffOptions {
  // Builds the options with the processor count of this process as the thread count.
  static TableDiffOptions make(std::vector<std::string> key);

  // The caller's explicit thread count: 0 keeps the default, more than MAX_THREADS fails with
  // `TooManyThreads`.
  TableResult<TableDiffOptions> with_threads(std::uint64_t n) &&;

  // Key column names in the caller's order; neither deduplicated nor checked here.
  std::vector<std::string> key;
  // Worker threads the parallel path may use; at least 1.
  std::uint64_t threads = 1;
};

// The CPUs this process may use (`telva_base::machine::available_cpus`, which heeds its control
// group's CPU quota), clamped to MAX_THREADS so that a default on a very large machine still runs
// instead of failing every diff.
std::uint64_t available_parallelism();

namespace internal {

// The default thread count from the operating system's figures
// (`telva_base::machine::internal::cpu_count`), clamped to MAX_THREADS.
std::uint64_t default_thread_count(std::optional<std::uint64_t> affinity_cpus,
                                   std::optional<std::uint64_t> online_cpus,
                                   std::optional<std::uint64_t> cgroup_limit);

}  // namespace internal
}  // namespace telva_arrow::plan
