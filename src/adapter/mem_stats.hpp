#pragma once
// The memory figures: every kMemStatsPeriod (30 minutes, the first one a full
// period after start) the signal thread's chore (StopSignals) logs the
// process's memory figures at info level, but only while the logger's level
// is trace:
//   <mem> stats: map[alloc:3 MB gc_cycles:0 sys:7 MB threads:9 total_alloc:0 MB]
// "alloc" is the heap memory in use, "sys" the heap memory taken from the
// system, "threads" the live threads of the process. The allocator keeps no
// running total and nothing reclaims memory in cycles, so "total_alloc" and
// "gc_cycles" are 0.

#include <chrono>
#include <cstdint>
#include <string>

namespace adapter {

struct MemFigures {
  std::uint64_t alloc_bytes = 0;
  std::uint64_t total_alloc_bytes = 0;
  std::uint64_t sys_bytes = 0;
  std::uint32_t gc_cycles = 0;
  std::uint32_t threads = 0;
};

// The figures of this process now.
MemFigures ReadMemFigures();

// "map[alloc:<n> MB gc_cycles:<n> sys:<n> MB threads:<n> total_alloc:<n> MB]",
// byte counts in whole mebibytes rounded down.
std::string FormatMemFigures(const MemFigures& figures);

inline constexpr std::chrono::seconds kMemStatsPeriod{1800};

// Logs the figures if the level is trace.
void LogMemFigures();

}  // namespace adapter
