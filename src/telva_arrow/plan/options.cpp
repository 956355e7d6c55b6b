/*
 * Bounds the thread count of a diff's options: a default above the limit is lowered to it, while a
 * caller's count above it is an error.
 */
#include "telva_arrow/plan/options.hpp"

#include <algorithm>
#include <utility>

#include "telva_arrow/plan/options_internal.hpp"
#include "telva_base/machine.hpp"

namespace telva_arrow::plan {

TableStatus check_thread_count(std::uint64_t threads) {
  if (threads > kMaxThreads) {
    return telva_base::fail(TableDiffError::too_many_threads(threads, kMaxThreads));
  }
  return {};
}

std::uint64_t default_thread_count(std::uint64_t available_cpus) noexcept {
  // 8 CPUs give 8 threads, 2000 give 1024.
  return std::min(available_cpus, kMaxThreads);
}

TableDiffOptions TableDiffOptions::make(std::vector<std::string> key) {
  TableDiffOptions options;
  options.key = std::move(key);
  options.threads = default_thread_count(telva_base::machine::available_cpus());
  return options;
}

TableResult<TableDiffOptions> TableDiffOptions::make(std::vector<std::string> key,
                                                     std::uint64_t threads) {
  // Left to `with_threads`, a 0 would keep the member's initial count of 1 instead of taking the
  // processor count.
  if (threads == 0) return make(std::move(key));
  TableDiffOptions options;
  options.key = std::move(key);
  return std::move(options).with_threads(threads);
}

TableResult<TableDiffOptions> TableDiffOptions::with_threads(std::uint64_t n) && {
  TELVA_RETURN_NOT_OK(check_thread_count(n));
  if (n != 0) threads = n;
  return std::move(*this);
}

}  // namespace telva_arrow::plan
