// The memory reader on fake /proc and cgroup trees written under the folder
// named by argv[1]: each case's figure and the name of the figure that set
// it. Prints "N passed, N failed" ("skipped" when this process may not lift
// its own resource limits, which the cases need unset).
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
using talvero::core::MemoryBudget;
using talvero::core::Reach;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Files files;
  std::optional<Reach> expected;
};

// One tebibyte, 2^40 bytes, used as the soft limit that check_limit sets on a resource.
const std::uint64_t TiB = 1ULL << 40;

// Builds one /proc/self/mountinfo line for a cgroup v1 hierarchy with the memory controller:
// `root` is the cgroup path the mount exposes and `point` is where it is mounted, so the reader
// finds a cgroup's files by taking its path relative to `root` and appending it to `point`.
std::string v1_mount(const std::string& root, const std::string& point) {
  return "36 32 0:33 " + root + " " + point + " rw,nosuid shared:7 - cgroup cgroup rw,memory\n";
}

// A v1 mount without the memory controller, placed ahead of the v2 line in one case so that the
// reader has to pass over it.
const char* const cpu_mount = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
const char* const v2_mount = "42 32 0:39 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
// 1000 kB of available memory and no swap lines, so any host figure built from this is 1,024,000
// bytes.
const char* const host = "MemAvailable: 1000 kB\n";                           // 1,024,000 bytes
// SwapTotal is nonzero, so the host has swap; only SwapFree, 50 kB or 51,200 bytes, is added to a
// figure.
const char* const host_swap = "MemAvailable: 1000 kB\nSwapTotal: 900 kB\nSwapFree: 50 kB\n";  // 51,200 free
// The figure names a Reach must carry; in() puts the cgroup ones behind the cgroup's folder.
const char* const available_and_swap = "MemAvailable + SwapFree";
const char* const cache = "limit less usage plus reclaimable cache";
const char* const cache_swap = "limit less usage plus reclaimable cache and swap room";
const char* const memsw = "memory+swap limit less usage plus reclaimable cache";

// A v1 memory cgroup /x, the mount's root at /sys/fs/cgroup/memory, with
// limit and usage 1,000,000 and 900,000 and 300,000 of reclaimable cache
// (memory.stat's own lines, without total_, are the cgroup's alone and are
// not read) and a swappiness of 60, with `more` files and /proc/meminfo
// `meminfo`.
Files v1_group(const char* meminfo, Files more) {
  // Worked: 1,000,000 less 900,000 is 100,000, and total_inactive_file 200,000 plus
  // total_active_file 100,000 add 300,000, giving 400,000; total_cache is not what is counted.
  // With host_swap the 51,200 of free swap makes 451,200. A memsw limit of 1,100,000 and memsw
  // usage of 1,000,000 leave 100,000 plus 300,000. A usage of 1,400,000 gives 0.
  Files files = {{"proc/meminfo", meminfo},
                 {"proc/self/cgroup", "4:memory:/x\n"},
                 {"proc/self/mountinfo", v1_mount("/", "/sys/fs/cgroup/memory")},
                 {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1000000\n"},
                 {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "900000\n"},
                 {"sys/fs/cgroup/memory/x/memory.stat",
                  "cache 5\nactive_file 1\ninactive_file 1\ntotal_cache 400000\ntotal_inactive_file 200000\n"
                  "total_active_file 100000\ntotal_inactive_anon 7\n"},
                 {"sys/fs/cgroup/memory/x/memory.swappiness", "60\n"}};
  // The `more` files come after the defaults, and write_tree writes in order, so a path given in
  // `more` replaces the default text for that file.
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// A v2 cgroup /y with memory.max and memory.current 100,000 and 90,000 and
// 30,000 of reclaimable cache, on a system of swappiness 60, with `more`
// files and /proc/meminfo `meminfo`.
Files v2_group(const char* meminfo, Files more) {
  // Worked: 100,000 less 90,000 is 10,000; inactive_file 20,000 plus active_file 10,000 add
  // 30,000, giving 40,000. A swap.max of 20,000 with 5,000 used leaves 15,000, less than the
  // host's 51,200, so the figure is 55,000. Unlimited swap takes the host's 51,200 and gives
  // 91,200. Swap fully used gives 40,000 and drops "and swap room" from the figure name.
  Files files = {{"proc/meminfo", meminfo},
                 {"proc/self/cgroup", "0::/y\n"},
                 {"proc/self/mountinfo", v2_mount},
                 {"sys/fs/cgroup/y/memory.max", "100000\n"},
                 {"sys/fs/cgroup/y/memory.current", "90000\n"},
                 {"sys/fs/cgroup/y/memory.stat", "anon 50000\nfile 40000\nactive_file 10000\ninactive_file 20000\n"},
                 {"proc/sys/vm/swappiness", "60\n"}};
  // As in v1_group, files in `more` written later replace the defaults.
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

const std::uint64_t GiB = 1ULL << 30;
const char* const one_gib = "1073741824\n";
// A v1 limit value that the v1_path cases use for a level whose limit must not bind.
const char* const v1_unlimited = "9223372036854771712\n";

// The process in /p/leaf, nothing used, on a host with 10 GiB available and
// 8 GiB of free swap.
Files path_of(const char* cgroup, const std::string& mount, Files levels) {
  // 10485760 kB is 10 GiB available and 8388608 kB is 8 GiB of free swap. A 1 GiB limit that may
  // swap therefore reaches 1 GiB plus 8 GiB, or 9 GiB.
  Files files = {{"proc/meminfo", "MemAvailable: 10485760 kB\nSwapTotal: 8388608 kB\nSwapFree: 8388608 kB\n"},
                 {"proc/self/cgroup", cgroup},
                 {"proc/self/mountinfo", mount}};
  files.insert(files.end(), levels.begin(), levels.end());
  return files;
}

// Cgroup v2, the system's swappiness `swappiness`: memory.max and
// memory.swap.max of the leaf and of /p, with `more` files.
Files v2_path(const char* leaf_max, const char* leaf_swap, const char* parent_max, const char* parent_swap,
              const char* swappiness = "60\n", Files more = {}) {
  // Every current and swap.current is 0, so each limit is all the room at its level. In the 3 GiB
  // case the leaf's swap.current is raised to 1 GiB, leaving 2 GiB of a 3 GiB swap.max; the parent
  // leaves 4 GiB; the smaller, 2 GiB, is added to the parent's 1 GiB memory.
  Files files = path_of("0::/p/leaf\n", v2_mount,
                        {{"proc/sys/vm/swappiness", swappiness},
                         {"sys/fs/cgroup/p/leaf/memory.max", leaf_max},
                         {"sys/fs/cgroup/p/leaf/memory.current", "0\n"},
                         {"sys/fs/cgroup/p/leaf/memory.swap.max", leaf_swap},
                         {"sys/fs/cgroup/p/leaf/memory.swap.current", "0\n"},
                         {"sys/fs/cgroup/p/memory.max", parent_max},
                         {"sys/fs/cgroup/p/memory.current", "0\n"},
                         {"sys/fs/cgroup/p/memory.swap.max", parent_swap},
                         {"sys/fs/cgroup/p/memory.swap.current", "0\n"}});
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// Cgroup v1: memory.limit_in_bytes and memory.swappiness of the leaf and of
// /p, no swap accounting.
Files v1_path(const char* leaf_limit, const char* leaf_swappiness, const char* parent_limit,
              const char* parent_swappiness) {
  // The leaf and /p lie under the v1 mount point, and the mount's root is "/", so their cgroup
  // paths map directly beneath it.
  const std::string p = "sys/fs/cgroup/memory/p";
  return path_of("4:memory:/p/leaf\n", v1_mount("/", "/sys/fs/cgroup/memory"),
                 {{p + "/leaf/memory.limit_in_bytes", leaf_limit},
                  {p + "/leaf/memory.usage_in_bytes", "0\n"},
                  {p + "/leaf/memory.swappiness", leaf_swappiness},
                  {p + "/memory.limit_in_bytes", parent_limit},
                  {p + "/memory.usage_in_bytes", "0\n"},
                  {p + "/memory.swappiness", parent_swappiness}});
}

// The figure string for a cgroup result, such as "cgroup /sys/fs/cgroup/y: limit less usage plus
// reclaimable cache".
std::string in(const char* folder, const char* figure) { return std::string("cgroup ") + folder + ": " + figure; }

// Each case is written to its own numbered folder. In the v2 ancestor case the leaf's "max" does
// not bind and the parent's 10000 less 4000 gives 6000. In the escaped mount case "\040" in
// mountinfo stands for a space, and the cgroup equals the mount's root, so the files sit at the
// mount point itself. A cgroup outside the mount's root, with no meminfo, yields no value.
std::vector<Case> cases() {
  return {
      {"nothing known", {}, std::nullopt},
      {"available memory and free swap",
       {{"proc/meminfo", "MemTotal: 9000 kB\nMemAvailable:    1000 kB\nSwapFree:  500 kB\n"}},
       Reach{1536000, available_and_swap}},
      {"no swap line", {{"proc/meminfo", host}}, Reach{1024000, available_and_swap}},
      {"no MemAvailable line", {{"proc/meminfo", "MemFree: 1000 kB\nSwapFree: 500 kB\n"}}, std::nullopt},
      {"cgroup v2: the leaf and every ancestor count",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", std::string(cpu_mount) + v2_mount},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"sys/fs/cgroup/a/memory.max", "10000\n"},
        {"sys/fs/cgroup/a/memory.current", "4000\n"},
        {"proc/meminfo", host}},
       Reach{6000, in("/sys/fs/cgroup/a", cache)}},
      {"cgroup v2: the leaf's own limit",
       {{"proc/self/cgroup", "0::/a/b/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/a/b/memory.max", "5000\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1000\n"},
        {"sys/fs/cgroup/a/memory.max", "10000\n"},
        {"sys/fs/cgroup/a/memory.current", "4000\n"}},
       Reach{4000, in("/sys/fs/cgroup/a/b", cache)}},
      {"cgroup v2: usage above the limit leaves nothing",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/memory.max", "5000\n"},
        {"sys/fs/cgroup/memory.current", "7000\n"}},
       Reach{0, in("/sys/fs/cgroup", cache)}},
      {"cgroup v1 mounted at the process's own cgroup, escaped mount point",
       {{"proc/self/cgroup", "5:cpu,cpuacct:/docker/x\n4:memory:/docker/x\n0::/\n"},
        {"proc/self/mountinfo", v1_mount("/docker/x", "/sys/fs/cgroup/mem\\040ory") + v2_mount},
        {"sys/fs/cgroup/mem ory/memory.limit_in_bytes", "2000000\n"},
        {"sys/fs/cgroup/mem ory/memory.usage_in_bytes", "500000\n"}},
       Reach{1500000, in("/sys/fs/cgroup/mem ory", cache)}},
      {"cgroup v1 unlimited, beside v2 and the system",
       {{"proc/self/cgroup", "4:memory:/user.slice\n0::/user.slice\n"},
        {"proc/self/mountinfo", v1_mount("/", "/sys/fs/cgroup/memory") + v2_mount},
        {"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", "123456\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "300000\n"},
        {"sys/fs/cgroup/user.slice/memory.current", "100000\n"},
        {"proc/meminfo", host}},
       Reach{200000, in("/sys/fs/cgroup/user.slice", cache)}},
      {"a cgroup the mount does not show",
       {{"proc/self/cgroup", "4:memory:/elsewhere\n"},
        {"proc/self/mountinfo", v1_mount("/docker/x", "/sys/fs/cgroup/memory")},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1000\n"},
        {"sys/fs/cgroup/memory/elsewhere/memory.limit_in_bytes", "1000\n"}},
       std::nullopt},
      {"cgroup v1: the hierarchy's reclaimable cache", v1_group(host, {}),
       Reach{400000, in("/sys/fs/cgroup/memory/x", cache)}},
      {"cgroup v1: cache does not lift usage beyond the limit",
       v1_group(host, {{"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "1400000\n"}}),
       Reach{0, in("/sys/fs/cgroup/memory/x", cache)}},
      {"cgroup v1: no swap on the host, the swap files are not read",
       v1_group(host, {{"sys/fs/cgroup/memory/x/memory.memsw.limit_in_bytes", "1000000\n"},
                       {"sys/fs/cgroup/memory/x/memory.memsw.usage_in_bytes", "1000000\n"}}),
       Reach{400000, in("/sys/fs/cgroup/memory/x", cache)}},
      {"cgroup v1 that may swap: the host's free swap",
       v1_group(host_swap, {{"sys/fs/cgroup/memory/x/memory.swappiness", "60\n"},
                            {"sys/fs/cgroup/memory/x/memory.memsw.limit_in_bytes", "9000000\n"},
                            {"sys/fs/cgroup/memory/x/memory.memsw.usage_in_bytes", "1000000\n"}}),
       Reach{451200, in("/sys/fs/cgroup/memory/x", cache_swap)}},
      {"cgroup v1 swap without swap accounting",
       v1_group(host_swap, {}), Reach{451200, in("/sys/fs/cgroup/memory/x", cache_swap)}},
      {"cgroup v1: the bound on memory and swap together",
       v1_group(host_swap, {{"sys/fs/cgroup/memory/x/memory.memsw.limit_in_bytes", "1100000\n"},
                            {"sys/fs/cgroup/memory/x/memory.memsw.usage_in_bytes", "1000000\n"}}),
       Reach{400000, in("/sys/fs/cgroup/memory/x", memsw)}},
      {"cgroup v1 with swappiness 0 does not swap",
       v1_group(host_swap, {{"sys/fs/cgroup/memory/x/memory.swappiness", "0\n"}}),
       Reach{400000, in("/sys/fs/cgroup/memory/x", cache)}},
      {"cgroup v2: reclaimable cache", v2_group(host, {}), Reach{40000, in("/sys/fs/cgroup/y", cache)}},
      {"cgroup v2: swap room less than the host's free swap",
       v2_group(host_swap, {{"sys/fs/cgroup/y/memory.swap.max", "20000\n"},
                            {"sys/fs/cgroup/y/memory.swap.current", "5000\n"}}),
       Reach{55000, in("/sys/fs/cgroup/y", cache_swap)}},
      {"cgroup v2: unlimited swap, the host's free swap",
       v2_group(host_swap, {{"sys/fs/cgroup/y/memory.swap.max", "max\n"},
                            {"sys/fs/cgroup/y/memory.swap.current", "5000\n"}}),
       Reach{91200, in("/sys/fs/cgroup/y", cache_swap)}},
      {"cgroup v2: swap used up",
       v2_group(host_swap, {{"sys/fs/cgroup/y/memory.swap.max", "20000\n"},
                            {"sys/fs/cgroup/y/memory.swap.current", "20000\n"}}),
       Reach{40000, in("/sys/fs/cgroup/y", cache)}},
      {"cgroup v2: no swap on the host",
       v2_group(host, {{"sys/fs/cgroup/y/memory.swap.max", "max\n"}}), Reach{40000, in("/sys/fs/cgroup/y", cache)}},
      {"cgroup v2: the system's swappiness not told, no swap",
       v2_group(host_swap, {{"proc/sys/vm/swappiness", ""}}), Reach{40000, in("/sys/fs/cgroup/y", cache)}},
      // One swap room for the whole path: a swap.max of 0 anywhere bars it.
      {"cgroup v2: the leaf's limit, swap barred above it (unlimited memory)",
       v2_path(one_gib, "max\n", "max\n", "0\n"), Reach{GiB, in("/sys/fs/cgroup/p/leaf", cache)}},
      {"cgroup v2: the parent's limit, swap barred below it",
       v2_path("max\n", "0\n", one_gib, "max\n"), Reach{GiB, in("/sys/fs/cgroup/p", cache)}},
      {"cgroup v2: the least swap room along the path, the host's free swap above",
       v2_path("max\n", "3221225472\n", one_gib, "4294967296\n", "60\n",
               {{"sys/fs/cgroup/p/leaf/memory.swap.current", one_gib}}),
       Reach{3 * GiB, in("/sys/fs/cgroup/p", cache_swap)}},
      {"cgroup v2: a system swappiness of 0 bars swap at a limit",
       v2_path("max\n", "max\n", one_gib, "max\n", "0\n"), Reach{GiB, in("/sys/fs/cgroup/p", cache)}},
      {"cgroup v1: the leaf's limit, swap by the leaf's swappiness",
       v1_path(one_gib, "60\n", v1_unlimited, "0\n"), Reach{9 * GiB, in("/sys/fs/cgroup/memory/p/leaf", cache_swap)}},
      {"cgroup v1: the parent's limit, the leaf's swappiness of 0 bars swap",
       v1_path(v1_unlimited, "0\n", one_gib, "60\n"), Reach{GiB, in("/sys/fs/cgroup/memory/p", cache)}},
      {"cgroup v1: the parent's limit, swap when both may",
       v1_path(v1_unlimited, "60\n", one_gib, "60\n"), Reach{9 * GiB, in("/sys/fs/cgroup/memory/p", cache_swap)}},
      {"cgroup v1: the parent's limit, its own swappiness of 0 taken too",
       v1_path(v1_unlimited, "60\n", one_gib, "0\n"), Reach{GiB, in("/sys/fs/cgroup/memory/p", cache)}},
  };
}

// Tallies shared by every check; main's exit status depends on `failed`.
int passed = 0, failed = 0;

// Records one result and prints only failures, so a passing run prints just the final tally.
void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Renders a result for failure messages; no value prints as "unknown".
std::string show(const std::optional<Reach>& v) {
  return v ? std::to_string(v->bytes) + " (" + v->figure + ")" : "unknown";
}

// A match needs both results absent, or both present with equal bytes and an identical figure
// name, so a right number reached by the wrong path still fails.
void expect(const fs::path& root, const std::string& name, const std::optional<Reach>& expected) {
  const std::optional<Reach> got = memory_within_reach(root.string());
  const bool same = got.has_value() == expected.has_value() &&
                    (!got || (got->bytes == expected->bytes && got->figure == expected->figure));
  check(same, name + ": got " + show(got) + ", expected " + show(expected));
}

// Creates `root` even when `files` is empty, so a case with no files reads an existing empty
// folder. Each file is truncated and rewritten, which lets check_budget change meminfo in place.
fs::path write_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  }
  return root;
}

// Changes only the soft limit and keeps the hard one; setrlimit refuses a soft value above the
// hard limit, so lifting to RLIM_INFINITY fails unless the hard limit is unlimited.
bool set_soft_limit(int resource, rlim_t value) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return false;
  limit.rlim_cur = value;
  return setrlimit(resource, &limit) == 0;
}

// A soft limit of 1 TiB, with the process's use of it told by a fake
// /proc/self/status: the limit less the use, or nothing when the use passes it.
void check_limit(const fs::path& base, int resource, const char* name, const char* field, const char* figure) {
  // The use is 3072 KiB short of 1 TiB, so the expected reach is 3072 × 1024 = 3 MiB, or 3ULL <<
  // 20. The "over" tree reports 1 KiB past the limit and expects 0. The "untold" tree has no
  // status file and expects the whole TiB.
  const std::uint64_t use_kib = TiB / 1024 - 3072;
  const fs::path tree = write_tree(base / name, {{"proc/self/status", std::string("Name: x\n") + field + ":\t" +
                                                                          std::to_string(use_kib) + " kB\n"}});
  const fs::path over = write_tree(base / (std::string(name) + " over"),
                                   {{"proc/self/status", std::string(field) + ": " +
                                                             std::to_string(TiB / 1024 + 1) + " kB\n"}});
  const fs::path untold = write_tree(base / (std::string(name) + " untold"), {});
  // The trees are written before the limit is lowered to 1 TiB, and the soft limit applies only
  // while the three expectations run.
  if (!set_soft_limit(resource, TiB)) {
    check(false, std::string(name) + ": cannot set the limit");
    return;
  }
  expect(tree, name, Reach{3ULL << 20, figure});
  expect(over, std::string(name) + " used beyond the limit", Reach{0, figure});
  expect(untold, std::string(name) + " with no use told", Reach{TiB, figure});
  // Returns the resource to unlimited so that later cases are not capped by this 1 TiB.
  set_soft_limit(resource, RLIM_INFINITY);
}

// A budget reads the figures once, at the first take beyond what it may
// take unasked, and counts down from them what it admits.
void check_budget(const fs::path& base) {
  // MemAvailable of 0 with no swap lines: once read, the figures allow nothing.
  const fs::path tree = write_tree(base / "budget", {{"proc/meminfo", "MemAvailable: 0 kB\n"}});
  // The first argument is what may be taken unasked: 600 + 400 is exactly 1000 and neither take
  // reads meminfo; the next byte goes past it, the figures are read, and the refusal reports 0
  // within reach and 0 taken.
  MemoryBudget unasked(1000, tree.string());
  check(!unasked.take(600) && !unasked.take(400), "budget: 1000 bytes in all are taken without the figures");
  const std::optional<MemoryBudget::Refusal> first = unasked.take(1);
  check(first && first->within == 0 && first->taken == 0 && first->reach.figure == "MemAvailable + SwapFree",
        "budget: past them, the figures refuse");

  write_tree(tree, {{"proc/meminfo", "MemAvailable: 10 kB\n"}});  // 10,240 bytes
  MemoryBudget budget(0, tree.string());
  // Worked: 4000 with 1000 spare fits 10,240, and only the 4000 is counted, leaving 6240; 5000
  // plus 1240 spare is exactly 6240 and leaves 1240; 1241 plus 1 does not fit. The refusal reports
  // the 1240 left, the 9000 taken and the 10,240 first read.
  check(!budget.take(4000, 1000), "budget: 4000 and 1000 spare of 10240");
  // The meminfo file is rewritten to a larger figure, but the expected results stay on the first
  // reading, which shows the budget does not read the file again.
  write_tree(tree, {{"proc/meminfo", "MemAvailable: 1000 kB\n"}});  // not read again
  check(!budget.take(5000, 1240), "budget: 5000 and 1240 spare of the 6240 left");
  const std::optional<MemoryBudget::Refusal> over = budget.take(1241, 1);
  check(over && over->within == 1240 && over->taken == 9000 && over->reach.bytes == 10240,
        "budget: 1241 and 1 spare of the 1240 left are refused");
  // After the refusal, exactly the 1240 left can still be taken and then one more byte is refused,
  // so a refused take counted nothing.
  check(!budget.take(1240) && budget.take(1), "budget: a refusal takes nothing");

  // The folder is never written, so no figure exists; with nothing known even UINT64_MAX is
  // admitted.
  MemoryBudget unknown(0, (base / "nothing").string());
  check(!unknown.take(UINT64_MAX, UINT64_MAX), "budget: nothing known refuses nothing");
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 unless the only argument is the folder to write the trees in.
  if (argc != 2) return 2;
  const fs::path base = argv[1];
  // The reader also reports rlimit-based figures, so AS and DATA must be unlimited for the
  // file-based cases to give their own figures; if this process cannot lift them, the run is
  // skipped with status 0.
  if (!set_soft_limit(RLIMIT_AS, RLIM_INFINITY) || !set_soft_limit(RLIMIT_DATA, RLIM_INFINITY)) {
    std::printf("skipped: the resource limits cannot be lifted\n");
    return 0;
  }
  int n = 0;
  // `n` gives each case its own folder, so no case reads files left by another.
  for (const Case& c : cases()) expect(write_tree(base / std::to_string(n++), c.files), c.name, c.expected);
  check_limit(base, RLIMIT_AS, "address space", "VmSize", "RLIMIT_AS less VmSize");
  check_limit(base, RLIMIT_DATA, "data", "VmData", "RLIMIT_DATA less VmData");
  check_budget(base);
  std::printf("%d passed, %d failed\n", passed, failed);
  // Exits 0 only when no check failed.
  return failed == 0 ? 0 : 1;
}
