// The default thread count of the options (options.hpp), from the CPUs the process may use.
#pragma once

#include <cstdint>

namespace telva_arrow::plan {

// `available_cpus` clamped to kMaxThreads.
std::uint64_t default_thread_count(std::uint64_t available_cpus) noexcept;

}  // namespace telva_arrow::plan
