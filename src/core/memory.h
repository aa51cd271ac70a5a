// How much more memory this process could be given, read from the system in
// plain C++ (Linux: /proc, the process's resource limits, its memory cgroups).
//
// memory_within_reach() is the least of the figures the system tells, with
// the name of the figure that set it:
//   * "MemAvailable + SwapFree" of /proc/meminfo;
//   * "RLIMIT_AS less VmSize": the address-space limit less what the process
//     maps;
//   * "RLIMIT_DATA less VmData": the data limit less the process's data;
//   * for every memory cgroup the process belongs to, and each of its
//     ancestors up to the mount: the limit less the usage (v2 memory.max and
//     memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes),
//     plus the file-backed cache the kernel reclaims before it refuses
//     (active_file and inactive_file of memory.stat, v1's total_ ones), plus
//     the one room in swap of the process's whole path in that hierarchy;
//     and in v1 memory.memsw.limit_in_bytes less memory.memsw.usage_in_bytes
//     plus that cache (a bound on memory and swap together).
//   The room in swap is none when the host has no swap, or when the
//   swappiness that governs the process's pages at a limit is 0 or not told
//   (v1 its own cgroup's memory.swappiness, and a limited ancestor's own 0
//   is taken too; v2 the system's vm.swappiness). Otherwise it is the host's
//   free swap, less where any level of the path, limited in memory or not,
//   leaves less: v2 memory.swap.max less memory.swap.current, v1 the memory
//   and swap limit less its usage.
// A figure the system does not give is skipped; nullopt when none is known.
//
// `root` is put in front of every file path read, so that a test can stand a
// fake tree in for /proc and the cgroup mounts; the limits themselves come
// from getrlimit. Nothing is cached: every call reads the figures as they
// are, so a caller that needs them for many allocations reads them once and
// counts down what it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace talvero::core {

struct Reach {
  std::uint64_t bytes = 0;
  std::string figure;  // which figure set it, as listed above; a cgroup's names its folder
};

std::optional<Reach> memory_within_reach(const std::string& root = "");

// What a series of allocations may still take, counted down from one
// reading of the figures (a dozen files: costly beside a small allocation).
// Allocations of `unasked` bytes in all, before the first that needs the
// figures, are taken without reading them, as the interpreter takes memory
// for any of its work.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t unasked, std::string root = "") : unasked_(unasked), root_(std::move(root)) {}

  struct Refusal {
    std::uint64_t within = 0;  // the reach less what was taken since it was read
    std::uint64_t taken = 0;
    Reach reach;
  };

  // Takes `bytes` when they and `spare` more are within reach (or nothing
  // is known); otherwise takes nothing and says what stood in the way.
  std::optional<Refusal> take(std::uint64_t bytes, std::uint64_t spare = 0);

 private:
  std::uint64_t unasked_;
  std::string root_;
  bool asked_ = false;
  std::optional<Reach> reach_;
  std::uint64_t taken_ = 0;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace talvero::core
