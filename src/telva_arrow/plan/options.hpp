// The options of one table diff: the key columns and the number of worker threads.
//
// The thread count has one rule, `check_thread_count`: options that carry a caller's count are
// checked when they are made, and the driver checks the options it is handed once more, for
// options whose count was set by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::plan {

// The most worker threads a diff may use.
inline constexpr std::uint64_t kMaxThreads = 1024;

// `TooManyThreads` for a count above kMaxThreads.
TableStatus check_thread_count(std::uint64_t threads);

struct TableDiffOptions {
  // Builds the options with the processor count of this process as the thread count: the CPUs
  // it may use (`telva_base::machine::available_cpus`, which heeds its control group's CPU quota),
  // clamped to kMaxThreads so that a default on a very large machine still runs instead of
  // failing every diff.
  static TableDiffOptions make(std::vector<std::string> key);

  // Builds the options with the caller's thread count; 0 takes the default above, and only then
  // is the processor count read. More than kMaxThreads fails with `TooManyThreads`.
  static TableResult<TableDiffOptions> make(std::vector<std::string> key, std::uint64_t threads);

  // The caller's explicit thread count: 0 keeps the current count, more than kMaxThreads fails
  // with `TooManyThreads`.
  TableResult<TableDiffOptions> with_threads(std::uint64_t n) &&;

  // Key column names in the caller's order; neither deduplicated nor checked here.
  std::vector<std::string> key;
  // Worker threads the parallel path may use; at least 1.
  std::uint64_t threads = 1;
};

}  // namespace telva_arrow::plan
