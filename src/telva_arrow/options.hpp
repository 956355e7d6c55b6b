// The options of one table diff: the key columns and the number of worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_arrow/base/error.hpp"

namespace telva_arrow {

// The most worker threads a diff may use.
inline constexpr std::uint64_t MAX_THREADS = 1024;

namespace options {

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

// Processors available to this process: the CPUs of its affinity mask (else the online
// processors, else 1), capped by its control group's CPU quota, and clamped to MAX_THREADS so
// that a default on a very large machine still runs instead of failing every diff.
std::uint64_t available_parallelism();

// Memory this process may still take, in bytes: the kernel's estimate of available memory
// (MemAvailable of /proc/meminfo), capped by the headroom (limit less usage) of the memory-limited
// control groups the process belongs to; 0 when neither can be read.
std::uint64_t memory_available();

namespace internal {

// Reads a file's whole text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU limit of the control group this process belongs to, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the quota divided by its period, rounded down, the
// smallest along the group's ancestry, at least 1; nothing when no quota is set (cgroup v2
// "cpu.max", else v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us").
std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                              std::string_view mountinfo, const FileReader& read);

// The default thread count from the operating system's figures: the affinity count, else the
// online count, else 1; capped by the cgroup limit; clamped to MAX_THREADS.
std::uint64_t default_thread_count(std::optional<std::uint64_t> affinity_cpus,
                                   std::optional<std::uint64_t> online_cpus,
                                   std::optional<std::uint64_t> cgroup_limit);

// The least headroom (limit less usage, at least 0) along the ancestry of the process's memory
// control group (cgroup v2 "memory.max" / "memory.current", else v1 "memory.limit_in_bytes" /
// "memory.usage_in_bytes"); nothing when no level has a limit.
std::optional<std::uint64_t> cgroup_memory_headroom(std::string_view proc_self_cgroup,
                                                    std::string_view mountinfo,
                                                    const FileReader& read);

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

}  // namespace internal
}  // namespace options
}  // namespace telva_arrow
