// The memory reader on fake /proc and cgroup trees written under the folder
// named by argv[1]. Prints "N passed, N failed" ("skipped" when this process
// may not lift its own resource limits, which the cases need unset).
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"

using talvero::core::memory_within_reach;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Files files;
  std::optional<std::uint64_t> expected;
};

const std::uint64_t TiB = 1ULL << 40;

std::string v1_mount(const std::string& root, const std::string& point) {
  return "36 32 0:33 " + root + " " + point + " rw,nosuid shared:7 - cgroup cgroup rw,memory\n";
}

const char* const cpu_mount = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
const char* const v2_mount = "42 32 0:39 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";

std::vector<Case> cases() {
  return {
      {"nothing known", {}, std::nullopt},
      {"available memory and free swap",
       {{"proc/meminfo", "MemTotal: 9000 kB\nMemAvailable:    1000 kB\nSwapFree:  500 kB\n"}},
       1536000},
      {"no swap line", {{"proc/meminfo", "MemAvailable: 1000 kB\n"}}, 1024000},
      {"no MemAvailable line", {{"proc/meminfo", "MemFree: 1000 kB\nSwapFree: 500 kB\n"}}, std::nullopt},
      {"cgroup v2: the leaf and every ancestor count",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", std::string(cpu_mount) + v2_mount},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"sys/fs/cgroup/a/memory.max", "10000\n"},
        {"sys/fs/cgroup/a/memory.current", "4000\n"},
        {"proc/meminfo", "MemAvailable: 1000 kB\n"}},
       6000},
      {"cgroup v2: the leaf's own limit",
       {{"proc/self/cgroup", "0::/a/b/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/a/b/memory.max", "5000\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1000\n"},
        {"sys/fs/cgroup/a/memory.max", "10000\n"},
        {"sys/fs/cgroup/a/memory.current", "4000\n"}},
       4000},
      {"cgroup v2: usage above the limit leaves nothing",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/memory.max", "5000\n"},
        {"sys/fs/cgroup/memory.current", "7000\n"}},
       0},
      {"cgroup v1 mounted at the process's own cgroup, escaped mount point",
       {{"proc/self/cgroup", "5:cpu,cpuacct:/docker/x\n4:memory:/docker/x\n0::/\n"},
        {"proc/self/mountinfo", v1_mount("/docker/x", "/sys/fs/cgroup/mem\\040ory") + v2_mount},
        {"sys/fs/cgroup/mem ory/memory.limit_in_bytes", "2000000\n"},
        {"sys/fs/cgroup/mem ory/memory.usage_in_bytes", "500000\n"}},
       1500000},
      {"cgroup v1 unlimited, beside v2 and the system",
       {{"proc/self/cgroup", "4:memory:/user.slice\n0::/user.slice\n"},
        {"proc/self/mountinfo", v1_mount("/", "/sys/fs/cgroup/memory") + v2_mount},
        {"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", "123456\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "300000\n"},
        {"sys/fs/cgroup/user.slice/memory.current", "100000\n"},
        {"proc/meminfo", "MemAvailable: 1000 kB\n"}},
       200000},
      {"a cgroup the mount does not show",
       {{"proc/self/cgroup", "4:memory:/elsewhere\n"},
        {"proc/self/mountinfo", v1_mount("/docker/x", "/sys/fs/cgroup/memory")},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1000\n"},
        {"sys/fs/cgroup/memory/elsewhere/memory.limit_in_bytes", "1000\n"}},
       std::nullopt},
  };
}

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

std::string show(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "unknown"; }

void expect(const fs::path& root, const std::string& name, std::optional<std::uint64_t> expected) {
  const std::optional<std::uint64_t> got = memory_within_reach(root.string());
  check(got == expected, name + ": got " + show(got) + ", expected " + show(expected));
}

fs::path write_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  }
  return root;
}

bool set_soft_limit(int resource, rlim_t value) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return false;
  limit.rlim_cur = value;
  return setrlimit(resource, &limit) == 0;
}

// A soft limit of 1 TiB, with the process's use of it told by a fake
// /proc/self/status: the limit less the use, or nothing when the use passes it.
void check_limit(const fs::path& base, int resource, const char* name, const char* field) {
  const std::uint64_t use_kib = TiB / 1024 - 3072;
  const fs::path tree = write_tree(base / name, {{"proc/self/status", std::string("Name: x\n") + field + ":\t" +
                                                                          std::to_string(use_kib) + " kB\n"}});
  const fs::path over = write_tree(base / (std::string(name) + " over"),
                                   {{"proc/self/status", std::string(field) + ": " +
                                                             std::to_string(TiB / 1024 + 1) + " kB\n"}});
  const fs::path untold = write_tree(base / (std::string(name) + " untold"), {});
  if (!set_soft_limit(resource, TiB)) {
    check(false, std::string(name) + ": cannot set the limit");
    return;
  }
  expect(tree, name, 3ULL << 20);
  expect(over, std::string(name) + " used beyond the limit", 0);
  expect(untold, std::string(name) + " with no use told", TiB);
  set_soft_limit(resource, RLIM_INFINITY);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path base = argv[1];
  if (!set_soft_limit(RLIMIT_AS, RLIM_INFINITY) || !set_soft_limit(RLIMIT_DATA, RLIM_INFINITY)) {
    std::printf("skipped: the resource limits cannot be lifted\n");
    return 0;
  }
  int n = 0;
  for (const Case& c : cases()) expect(write_tree(base / std::to_string(n++), c.files), c.name, c.expected);
  check_limit(base, RLIMIT_AS, "address space", "VmSize");
  check_limit(base, RLIMIT_DATA, "data", "VmData");
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
