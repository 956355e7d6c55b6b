// Facts of the machine as this process sees them: the CPUs it may use and the memory it may still
// take, both bounded by the control groups it belongs to. Both engines size their work with these
// (the table engine its default thread count and its intake's memory budget, the value engine the
// helpers of its ignore-order pairing). Each call reads the operating system afresh, so a caller
// that needs a figure several times reads it once and keeps it.
#pragma once

#include <cstdint>

namespace telva_base::machine {

// CPUs this process may use: the CPUs of its affinity mask (else the online processors, else 1),
// capped by its control group's CPU quota; at least 1.
std::uint64_t available_cpus();

// Memory this process may still take, in bytes: the kernel's estimate of available memory
// (MemAvailable of /proc/meminfo), capped by the headroom (limit less usage) of the memory-limited
// control groups the process belongs to; 0 when neither can be read.
std::uint64_t memory_available();

// The process's resident memory that is not backed by files (anonymous memory: its heaps, its
// allocators' pools), in bytes; 0 when it cannot be read. Pages of mapped files are left out: the
// kernel can drop them again.
std::uint64_t anonymous_resident_bytes();

}  // namespace telva_base::machine
