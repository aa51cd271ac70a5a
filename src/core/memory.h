// How much more memory this process could be given, read from the system in
// plain C++ (Linux: /proc, the process's resource limits, its memory cgroups).
//
// memory_within_reach() is the least of the figures the system tells:
//   * available memory plus free swap (MemAvailable + SwapFree of /proc/meminfo);
//   * the address-space limit (RLIMIT_AS) less what the process maps (VmSize);
//   * the data limit (RLIMIT_DATA) less the process's data (VmData);
//   * for every memory cgroup the process belongs to, cgroup v2 (memory.max
//     less memory.current) or v1 (memory.limit_in_bytes less
//     memory.usage_in_bytes), and for each of its ancestors up to the mount.
// A figure the system does not give is skipped; nullopt when none is known.
//
// `root` is put in front of every file path read, so that a test can stand a
// fake tree in for /proc and the cgroup mounts; the limits themselves come
// from getrlimit. Nothing is cached: every call reads the figures as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvero::core {

std::optional<std::uint64_t> memory_within_reach(const std::string& root = "");

}  // namespace talvero::core
