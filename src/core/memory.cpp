#include "core/memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define TALVERO_HAS_RLIMIT 1
#else
#define TALVERO_HAS_RLIMIT 0
#endif

namespace talvero::core {

namespace {

using Bytes = std::uint64_t;

// The least of the figures seen so far, and its name.
struct Least {
  std::optional<Reach> value;
  bool beaten_by(Bytes v) const { return !value || v < value->bytes; }
  void keep(Bytes v, std::string_view figure) {
    if (beaten_by(v)) value = Reach{v, std::string(figure)};
  }
};

Bytes less(Bytes total, Bytes used) { return total > used ? total - used : 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

template <class F>
void for_each_line(std::string_view text, F&& body) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    body(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(sep);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view part : split(list, ','))
    if (part == item) return true;
  return false;
}

// The decimal number at the start of `text` (blanks skipped); nullopt for
// anything else, such as the "max" of an unlimited cgroup v2.
std::optional<Bytes> number(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  Bytes value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<Bytes> number_file(const std::string& path) { return number(read_file(path)); }

// The number after `key` and `separator` on a line of `listing`: "Key:
// 1234 kB" in /proc/meminfo and /proc/self/status, "key 1234" in
// memory.stat.
std::optional<Bytes> field(std::string_view listing, std::string_view key, char separator) {
  std::optional<Bytes> found;
  for_each_line(listing, [&](std::string_view line) {
    if (!found && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == separator)
      found = number(line.substr(key.size() + 1));
  });
  return found;
}

// A "Key:   1234 kB" figure in bytes.
std::optional<Bytes> kib_field(std::string_view listing, std::string_view key) {
  const std::optional<Bytes> kib = field(listing, key, ':');
  if (kib && *kib <= UINT64_MAX / 1024) return *kib * 1024;
  return std::nullopt;
}

// A memory.stat figure, 0 when absent.
Bytes stat_field(std::string_view listing, std::string_view key) { return field(listing, key, ' ').value_or(0); }

#if TALVERO_HAS_RLIMIT
// A resource limit less what the process already uses of it (the limit
// alone when the use is not told).
void limit_less_use(Least& least, int resource, std::optional<Bytes> used, std::string_view figure) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  least.keep(less(static_cast<Bytes>(limit.rlim_cur), used.value_or(0)), figure);
}
#endif

// What the host's /proc/meminfo tells besides its own figure.
struct Host {
  Bytes swap_free = 0;
  bool has_swap = false;
};

// mountinfo writes a blank, tab, newline or backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// A hierarchy that can limit memory, cgroup v2 or the v1 hierarchy of the
// memory controller, as the names of the files that tell its figures (those
// under a cgroup's folder begin with a slash).
struct Hierarchy {
  const char* limit;  // v2 writes "max" for none
  const char* usage;
  const char* active_file;  // memory.stat's reclaimable cache, the cgroup's and that of those below it
  const char* inactive_file;
  const char* swap_limit;  // absent without swap accounting; v2 writes "max" for none
  const char* swap_usage;
  bool swap_limit_holds_memory;  // v1's bounds memory and swap together, v2's swap alone
  const char* swappiness;        // the cgroup's own, or the system's under `root` where the cgroup has none
  bool own_swappiness;
};

constexpr Hierarchy v2{.limit = "/memory.max",
                       .usage = "/memory.current",
                       .active_file = "active_file",
                       .inactive_file = "inactive_file",
                       .swap_limit = "/memory.swap.max",
                       .swap_usage = "/memory.swap.current",
                       .swap_limit_holds_memory = false,
                       .swappiness = "/proc/sys/vm/swappiness",
                       .own_swappiness = false};
constexpr Hierarchy v1_memory{.limit = "/memory.limit_in_bytes",
                              .usage = "/memory.usage_in_bytes",
                              .active_file = "total_active_file",
                              .inactive_file = "total_inactive_file",
                              .swap_limit = "/memory.memsw.limit_in_bytes",
                              .swap_usage = "/memory.memsw.usage_in_bytes",
                              .swap_limit_holds_memory = true,
                              .swappiness = "/memory.swappiness",
                              .own_swappiness = true};

struct Cgroup {
  const Hierarchy* hierarchy;
  std::string path;  // within the hierarchy, as /proc/self/cgroup gives it
};

struct Mount {
  const Hierarchy* hierarchy;
  std::string root;   // the hierarchy's path mounted there
  std::string point;  // where it is mounted
};

std::vector<Cgroup> own_cgroups(const std::string& root) {
  std::vector<Cgroup> found;
  for_each_line(read_file(root + "/proc/self/cgroup"), [&](std::string_view line) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (id == "0" && controllers.empty()) found.push_back({&v2, path});
    else if (has_item(controllers, "memory")) found.push_back({&v1_memory, path});
  });
  return found;
}

std::vector<Mount> cgroup_mounts(const std::string& root) {
  std::vector<Mount> found;
  for_each_line(read_file(root + "/proc/self/mountinfo"), [&](std::string_view line) {
    // "id parent major:minor root point options [optional fields] - type source super-options"
    const std::vector<std::string_view> fields = split(line, ' ');
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) return;
    const std::string_view type = fields[dash + 1], options = fields[dash + 3];
    if (type == "cgroup2") found.push_back({&v2, unescape(fields[3]), unescape(fields[4])});
    else if (type == "cgroup" && has_item(options, "memory"))
      found.push_back({&v1_memory, unescape(fields[3]), unescape(fields[4])});
  });
  return found;
}

// The cgroup's path below the mount's root, without a trailing slash ("" for
// the mount's root itself); nullopt when the mount does not show it.
std::optional<std::string> below(const std::string& path, const std::string& mount_root) {
  std::string rest;
  if (mount_root == "/") rest = path;
  else if (path == mount_root) rest = "";
  else if (path.compare(0, mount_root.size() + 1, mount_root + "/") == 0) rest = path.substr(mount_root.size());
  else return std::nullopt;
  if ((rest + "/").find("/../") != std::string::npos) return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

// A cgroup of the process's path: its own, or one above it.
struct Level {
  std::string dir;    // under the test's `root`
  std::string shown;  // as the message names it
  std::optional<Bytes> swap_limit = std::nullopt;  // read only where the host has swap
  Bytes swap_usage = 0;
};

// Whether reclaim at a limit may swap the pages that `level`'s swappiness
// governs: a swappiness of 0 bars swap outright there (a shortage of the
// whole system may still swap, which its own figure counts). One the system
// does not tell counts as 0.
bool may_swap(const Hierarchy& h, const std::string& root, const Level& level) {
  return number_file(h.own_swappiness ? level.dir + h.swappiness : root + h.swappiness).value_or(0) != 0;
}

// The room in swap that the kernel gives the process's pages, one for its
// whole path (levels[0] its own cgroup, then each one above it): none
// without swap on the host or where swappiness bars it, else the host's free
// swap, cut down to what every level's swap limit leaves (a limit set
// anywhere above the process binds it, whatever the memory limits). v1's
// limit on memory and swap together bounds it without the cache the kernel
// would reclaim, which that limit's own figure counts. Reads the levels'
// swap limits, which that figure uses too.
//
// Which swappiness: the kernel weighs anonymous against file pages list by
// list, and a page's lists are those of the cgroup it is charged to; when a
// limit is reached it reclaims that cgroup and each one below it, each by its
// own swappiness (v1's memory.swappiness "overrides /proc/sys/vm/swappiness
// for the particular group", and limit reclaim at 0 "really prevents from any
// swapping"). So the process's own cgroup's swappiness governs its pages,
// wherever the limit is reached. v2 has no swappiness per cgroup: the
// system's vm.swappiness is the one, to the same effect. Older v1 kernels
// reclaimed by the swappiness of the cgroup whose limit was reached, and
// kept it the same along a hierarchy; a level whose own is 0 is taken at its
// word too (in cgroup_figure), which can only count less swap than the
// kernel gives.
Bytes swap_room(const Hierarchy& h, const std::string& root, std::vector<Level>& levels, const Host& host) {
  if (!host.has_swap) return 0;
  const bool swaps = may_swap(h, root, levels.front());
  if (!swaps && !h.swap_limit_holds_memory) return 0;
  Bytes room = swaps ? host.swap_free : 0;
  for (Level& level : levels) {
    level.swap_limit = number_file(level.dir + h.swap_limit);
    if (!level.swap_limit) continue;  // unlimited, or no swap accounting
    level.swap_usage = number_file(level.dir + h.swap_usage).value_or(0);
    room = std::min(room, less(*level.swap_limit, level.swap_usage));
  }
  return room;
}

// One cgroup's figure: limit less usage, plus its reclaimable cache, plus
// the path's swap room; and, in v1, the bound on memory and swap together
// plus that cache.
void cgroup_figure(Least& least, const Hierarchy& h, const std::string& root, const Level& level, Bytes swap,
                   bool own) {
  const std::optional<Bytes> limit = number_file(level.dir + h.limit);
  if (!limit) return;  // v2's "max"
  const Bytes usage = number_file(level.dir + h.usage).value_or(0);
  if (swap && h.own_swappiness && !own && !may_swap(h, root, level)) swap = 0;  // as older kernels reclaim
  const bool memsw = h.swap_limit_holds_memory && level.swap_limit;
  // Cache and swap room only add to limit less usage.
  if (!swap && !memsw && !least.beaten_by(less(*limit, usage))) return;
  const std::string stat = read_file(level.dir + "/memory.stat");
  const Bytes cache = saturating_add(stat_field(stat, h.active_file), stat_field(stat, h.inactive_file));
  const std::string name = "cgroup " + level.shown + ": limit less usage plus reclaimable cache";
  least.keep(saturating_add(less(saturating_add(*limit, cache), usage), swap), swap ? name + " and swap room" : name);
  if (memsw)
    least.keep(less(saturating_add(*level.swap_limit, cache), level.swap_usage),
               "cgroup " + level.shown + ": memory+swap limit less usage plus reclaimable cache");
}

// The figure of the cgroup and of each ancestor up to the mount: a cgroup
// is held to the limits of all the cgroups above it.
void cgroup_limits(Least& least, const std::string& root, const Host& host) {
  const std::vector<Mount> mounts = cgroup_mounts(root);
  for (const Cgroup& group : own_cgroups(root)) {
    const Hierarchy& h = *group.hierarchy;
    for (const Mount& mount : mounts) {
      if (mount.hierarchy != group.hierarchy) continue;
      const std::optional<std::string> rest = below(group.path, mount.root);
      if (!rest) continue;
      std::vector<Level> levels;
      for (std::string shown = mount.point + *rest;; shown.resize(shown.rfind('/'))) {
        levels.push_back({.dir = root + shown, .shown = shown.empty() ? "/" : shown});
        if (shown.size() <= mount.point.size()) break;
      }
      const Bytes swap = swap_room(h, root, levels, host);
      for (std::size_t i = 0; i < levels.size(); ++i) cgroup_figure(least, h, root, levels[i], swap, i == 0);
    }
  }
}

}  // namespace

std::optional<Reach> memory_within_reach(const std::string& root) {
  Least least;
  const std::string meminfo = read_file(root + "/proc/meminfo");
  Host host;
  host.swap_free = kib_field(meminfo, "SwapFree").value_or(0);
  host.has_swap = host.swap_free > 0 || kib_field(meminfo, "SwapTotal").value_or(0) > 0;
  if (const std::optional<Bytes> available = kib_field(meminfo, "MemAvailable"))
    least.keep(saturating_add(*available, host.swap_free), "MemAvailable + SwapFree");
  const std::string status = read_file(root + "/proc/self/status");
#if TALVERO_HAS_RLIMIT
  limit_less_use(least, RLIMIT_AS, kib_field(status, "VmSize"), "RLIMIT_AS less VmSize");
  limit_less_use(least, RLIMIT_DATA, kib_field(status, "VmData"), "RLIMIT_DATA less VmData");
#endif
  cgroup_limits(least, root, host);
  return least.value;
}

std::optional<MemoryBudget::Refusal> MemoryBudget::take(std::uint64_t bytes, std::uint64_t spare) {
  if (!asked_) {
    if (bytes <= unasked_) {
      unasked_ -= bytes;
      return std::nullopt;
    }
    reach_ = memory_within_reach(root_);
    asked_ = true;
  }
  if (!reach_) return std::nullopt;
  const std::uint64_t within = less(reach_->bytes, taken_);
  if (saturating_add(bytes, spare) > within) return Refusal{within, taken_, *reach_};
  taken_ += bytes;
  return std::nullopt;
}

}  // namespace talvero::core
