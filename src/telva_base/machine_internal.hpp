// The parsing behind machine.hpp, on texts and readers the tests hand in; not part of its
// interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telva_base::machine {

namespace internal {

// Reads a file's whole text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU limit of the control group this process belongs to, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the quota divided by its period, rounded down, the
// smallest along the group's ancestry, at least 1; nothing when no quota is set (cgroup v2
// "cpu.max", else v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us").
std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                              std::string_view mountinfo, const FileReader& read);

// The CPU count from the operating system's figures: the affinity count, else the online count,
// else 1; capped by the cgroup limit (at least 1).
std::uint64_t cpu_count(std::optional<std::uint64_t> affinity_cpus,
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

// Resident pages less the file-backed and shared ones, of a /proc/self/statm text, in pages.
std::optional<std::uint64_t> statm_anonymous_pages(std::string_view statm);

}  // namespace internal
}  // namespace telva_base::machine
