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

// A hierarchy that can limit memory: cgroup v2, or the v1 hierarchy of the
// memory controller.
enum class Hierarchy { v2, v1_memory };

struct Cgroup {
  Hierarchy hierarchy;
  std::string path;  // within the hierarchy, as /proc/self/cgroup gives it
};

struct Mount {
  Hierarchy hierarchy;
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
    if (id == "0" && controllers.empty()) found.push_back({Hierarchy::v2, path});
    else if (has_item(controllers, "memory")) found.push_back({Hierarchy::v1_memory, path});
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
    if (type == "cgroup2") found.push_back({Hierarchy::v2, unescape(fields[3]), unescape(fields[4])});
    else if (type == "cgroup" && has_item(options, "memory"))
      found.push_back({Hierarchy::v1_memory, unescape(fields[3]), unescape(fields[4])});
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

// The room in swap that a cgroup adds to its memory: none without swap on
// the host; v2 memory.swap.max less memory.swap.current ("max", or no swap
// accounting, leaves the host's); never more than the host has free.
Bytes v2_swap_room(const std::string& dir, const Host& host) {
  if (!host.has_swap) return 0;
  Bytes room = host.swap_free;
  if (const std::optional<Bytes> max = number_file(dir + "/memory.swap.max"))
    room = std::min(room, less(*max, number_file(dir + "/memory.swap.current").value_or(0)));
  return room;
}

// One cgroup's figure: limit less usage, plus its reclaimable cache, plus
// its swap room. `shown` is the folder as the message names it (without
// the test's `root`).
void cgroup_figure(Least& least, const std::string& dir, const std::string& shown, bool v2, const Host& host) {
  const std::optional<Bytes> limit = number_file(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (!limit) return;  // v2's "max"
  const Bytes usage = number_file(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes")).value_or(0);
  // Cache and swap room only add to limit less usage, save for v1's bound on
  // memory and swap together, which needs swap on the host to differ.
  if (!host.has_swap && !least.beaten_by(less(*limit, usage))) return;
  const std::string stat = read_file(dir + "/memory.stat");
  const Bytes cache = saturating_add(stat_field(stat, v2 ? "active_file" : "total_active_file"),
                                     stat_field(stat, v2 ? "inactive_file" : "total_inactive_file"));
  const Bytes memory = less(saturating_add(*limit, cache), usage);
  const std::string name = "cgroup " + shown + ": limit less usage plus reclaimable cache";
  Bytes swap = 0;
  if (v2) swap = v2_swap_room(dir, host);
  else if (host.has_swap && number_file(dir + "/memory.swappiness").value_or(1) != 0) swap = host.swap_free;
  least.keep(saturating_add(memory, swap), swap ? name + " and swap room" : name);
  if (!v2 && host.has_swap)
    if (const std::optional<Bytes> memsw = number_file(dir + "/memory.memsw.limit_in_bytes"))
      least.keep(less(saturating_add(*memsw, cache), number_file(dir + "/memory.memsw.usage_in_bytes").value_or(0)),
                 "cgroup " + shown + ": memory+swap limit less usage plus reclaimable cache");
}

// The figure of the cgroup and of each ancestor up to the mount: a cgroup
// is held to the limits of all the cgroups above it.
void cgroup_limits(Least& least, const std::string& root, const Host& host) {
  const std::vector<Mount> mounts = cgroup_mounts(root);
  for (const Cgroup& group : own_cgroups(root)) {
    const bool v2 = group.hierarchy == Hierarchy::v2;
    for (const Mount& mount : mounts) {
      if (mount.hierarchy != group.hierarchy) continue;
      const std::optional<std::string> rest = below(group.path, mount.root);
      if (!rest) continue;
      std::string shown = mount.point + *rest;
      for (;;) {
        cgroup_figure(least, root + shown, shown.empty() ? "/" : shown, v2, host);
        if (shown.size() <= mount.point.size()) break;
        shown.resize(shown.rfind('/'));
      }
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
