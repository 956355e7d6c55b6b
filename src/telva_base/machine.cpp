/*
 * Works out how many CPUs and how much memory the process can use, from text under /proc, the
 * cgroup directories and two system calls. The public functions at the end read the /proc text and
 * pass it to the parsers in `internal`, which reach cgroup files only through the reader they are
 * given. A cgroup lookup goes from the process's group line to the matching mount, then through
 * the directories from the group up to the mount point, keeping the tightest value. What cannot be
 * read or parsed counts as absent, down to a final answer of 1 CPU or 0 bytes.
 */
#include "telva_base/machine.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "telva_base/machine_internal.hpp"

namespace telva_base::machine {
namespace {

// Keeps empty fields: "a,,b" gives three parts and an empty text gives one empty part, so the
// result always has an element. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Drops empty lines, including the empty part that `split` yields after a final newline.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One line of /proc/self/cgroup: hierarchy-id:controller-list:path.
struct CgroupLine {
  // The three fields are views into the text given to `cgroup_lines`, valid only while that text
  // lives.
  std::string_view id;
  std::string_view controllers;
  std::string_view path;

  // The v2 hierarchy's line, "0::path".
  bool unified() const { return id == "0" && controllers.empty(); }
};

// The lines of /proc/self/cgroup that have all three fields, in order; a path may itself hold
// colons.
std::vector<CgroupLine> cgroup_lines(std::string_view proc_self_cgroup) {
  std::vector<CgroupLine> out;
  for (std::string_view line : lines(proc_self_cgroup)) {
    const std::size_t first = line.find(':');
    // Without a first colon `second` becomes npos too, so the single test below rejects lines that
    // lack either colon.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // Only the first two colons separate: "4:cpu,cpuacct:/a:b" gives "4", "cpu,cpuacct" and
    // "/a:b".
    out.push_back(CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1),
                             line.substr(second + 1)});
  }
  return out;
}

// mountinfo writes space, tab, newline and backslash in paths as three-digit octal escapes.
std::string unescape_mount_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // All three digits must lie inside the text; a backslash without them is copied as it is. For
    // \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (path[i] == '\\' && i + 3 < path.size() &&
        std::all_of(path.begin() + i + 1, path.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 +
                                      (path[i + 3] - '0')));
      // Skips the three digits; the loop's own increment skips the backslash.
      i += 3;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;         // the hierarchy path mounted there
  std::string mount_point;  // where it is mounted
};

// The first mount of file-system type `fs_type` whose super options satisfy `accept`.
template <class Accept>
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view fs_type,
                                Accept accept) {
  for (std::string_view line : lines(mountinfo)) {
    // The number of optional fields before " - " varies, so the type and super options are counted
    // from the separator, while root and mount point have fixed places in front. In "36 25 0:31 /
    // /sys/fs/cgroup rw - cgroup2 cgroup2 rw", head[3] is "/", head[4] is "/sys/fs/cgroup" and
    // tail[2] is the last "rw".
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || tail[0] != fs_type || !accept(tail[2])) continue;
    return Mount{unescape_mount_path(head[3]), unescape_mount_path(head[4])};
  }
  return std::nullopt;
}

// Compares whole list entries, so "cpu" is not found in "cpuset,cpuacct" as a substring search
// would have it.
bool has_word(std::string_view list, std::string_view word) {
  const auto words = split(list, ',');
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Accepts a decimal number followed by nothing but newlines and spaces, since the kernel ends
// these files with a newline. Empty text, "max", a leading space and a value outside 64 bits give
// nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops without an error at the first character that is no digit; comparing `end`
  // rejects text such as "12kB".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Directories from the process's group up to the mount point, nearest first. `group` is the
// path from /proc/self/cgroup, relative to the hierarchy root; the mount shows the hierarchy from
// `mount.root` on.
std::vector<std::string> group_ancestry(const Mount& mount, std::string_view group) {
  std::string_view relative = group;
  if (mount.root != "/") {
    // A group that does not start with the mounted root has no directory under this mount; the
    // empty list makes the callers find no limit.
    if (relative.substr(0, mount.root.size()) != mount.root) return {};
    relative.remove_prefix(mount.root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  std::vector<std::string> dirs;
  // With mount point /sys/fs/cgroup and group /a/b this yields /sys/fs/cgroup/a/b,
  // /sys/fs/cgroup/a and /sys/fs/cgroup. The group "/" was trimmed to empty above and yields the
  // mount point alone.
  while (true) {
    dirs.push_back(mount.mount_point + std::string(relative));
    if (relative.empty()) break;
    const std::size_t slash = relative.rfind('/');
    // Without a slash the rest becomes empty, so that the loop still ends at the mount point.
    relative = relative.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
  return dirs;
}

// An absent `a` means no bound so far, so the first bound found is taken as it is.
std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a, std::uint64_t b) {
  return a ? std::min(*a, b) : b;
}

// Rounds down but never below one CPU: 250000 / 100000 gives 2, and 50000 / 100000 gives 0, raised
// to 1. Callers must rule out a zero period and negative values first.
std::uint64_t quota_cpus(std::int64_t quota, std::int64_t period) {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(quota / period), 1);
}

std::optional<std::uint64_t> limit_v2(std::string_view group, std::string_view mountinfo,
                                      const internal::FileReader& read) {
  const auto mount = find_mount(mountinfo, "cgroup2", [](std::string_view) { return true; });
  if (!mount) return std::nullopt;
  std::optional<std::uint64_t> limit;
  // A group is also bound by the limits of its ancestors, so the walk goes on after a hit: 4 CPUs
  // at the group and 2 at its parent give 2.
  for (const std::string& dir : group_ancestry(*mount, group)) {
    const auto text = read(dir + "/cpu.max");
    if (!text) continue;
    // The file holds "quota period", such as "150000 100000"; the newline stays on the second
    // field, where `parse_int` trims it. A quota of "max" sets no limit at this level.
    const auto fields = split(*text, ' ');
    if (fields.size() != 2 || fields[0] == "max") continue;
    const auto quota = parse_int(fields[0]);
    const auto period = parse_int(fields[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) continue;
    limit = smaller(limit, quota_cpus(*quota, *period));
  }
  return limit;
}

std::optional<std::uint64_t> limit_v1(std::string_view group, std::string_view mountinfo,
                                      const internal::FileReader& read) {
  // In v1 the controllers can be mounted separately, so the mount is chosen by the controller
  // named in its super options.
  const auto mount =
      find_mount(mountinfo, "cgroup", [](std::string_view opts) { return has_word(opts, "cpu"); });
  if (!mount) return std::nullopt;
  std::optional<std::uint64_t> limit;
  for (const std::string& dir : group_ancestry(*mount, group)) {
    const auto quota_text = read(dir + "/cpu.cfs_quota_us");
    const auto period_text = read(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) continue;
    const auto quota = parse_int(*quota_text);
    const auto period = parse_int(*period_text);
    // A quota of -1 means no limit at this level.
    if (!quota || !period || *quota <= 0 || *period <= 0) continue;
    limit = smaller(limit, quota_cpus(*quota, *period));
  }
  return limit;
}

// The smallest headroom (limit less usage) along the group's ancestry, of the files `limit_file`
// and `usage_file`; a level without a limit ("max", or a v1 limit near 2^63) counts for nothing.
std::optional<std::uint64_t> memory_headroom(const Mount& mount, std::string_view group,
                                             const char* limit_file, const char* usage_file,
                                             const internal::FileReader& read) {
  std::optional<std::uint64_t> headroom;
  for (const std::string& dir : group_ancestry(mount, group)) {
    const auto limit_text = read(dir + "/" + limit_file);
    const auto usage_text = read(dir + "/" + usage_file);
    if (!limit_text || !usage_text) continue;
    const auto limit = parse_int(*limit_text);
    const auto usage = parse_int(*usage_text);
    // Skipping a level here leaves the bounds of the other levels in force.
    if (!limit || !usage || *limit <= 0 || *limit >= (std::int64_t{1} << 62)) continue;
    // Usage can exceed the limit; clamping before the cast gives 0 where a negative difference
    // would turn into a huge unsigned number.
    headroom =
        smaller(headroom, static_cast<std::uint64_t>(std::max<std::int64_t>(*limit - *usage, 0)));
  }
  return headroom;
}

// Reads until the end of the stream instead of asking for a size, because files under /proc report
// a size of 0. An empty file gives an empty string: inserting nothing marks `text` as failed, not
// `in`.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<std::uint64_t> affinity_cpu_count() {
  // The mask can be larger than a cpu_set_t on machines with many CPUs: grow it until the
  // kernel accepts the size.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
    // Only EINVAL says that the mask was too small and leads to a doubled size; with any other
    // error a larger mask would not help.
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// `sysconf` returns -1 when it cannot tell, which becomes nullopt.
std::optional<std::uint64_t> online_cpu_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
}

}  // namespace

namespace internal {

std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                              std::string_view mountinfo, const FileReader& read) {
  std::optional<std::string_view> v2_group;
  std::optional<std::string_view> v1_group;
  for (const CgroupLine& line : cgroup_lines(proc_self_cgroup)) {
    if (line.unified()) {
      v2_group = line.path;
    } else if (has_word(line.controllers, "cpu")) {
      v1_group = line.path;
    }
  }
  // Both hierarchies can be present at once with the cpu controller attached to v1; the v2 group
  // then yields no limit and the v1 group is asked.
  if (v2_group) {
    if (auto limit = limit_v2(*v2_group, mountinfo, read)) return limit;
  }
  if (v1_group) return limit_v1(*v1_group, mountinfo, read);
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_memory_headroom(std::string_view proc_self_cgroup,
                                                    std::string_view mountinfo,
                                                    const FileReader& read) {
  // Goes by the order of the lines, unlike the CPU limit: the first line that yields a headroom
  // decides, and one without a usable mount or limit passes the search on to the next.
  for (const CgroupLine& line : cgroup_lines(proc_self_cgroup)) {
    if (line.unified()) {
      const auto mount = find_mount(mountinfo, "cgroup2", [](std::string_view) { return true; });
      if (!mount) continue;
      if (auto headroom =
              memory_headroom(*mount, line.path, "memory.max", "memory.current", read)) {
        return headroom;
      }
    } else if (has_word(line.controllers, "memory")) {
      const auto mount = find_mount(mountinfo, "cgroup",
                                    [](std::string_view opts) { return has_word(opts, "memory"); });
      if (!mount) continue;
      if (auto headroom = memory_headroom(*mount, line.path, "memory.limit_in_bytes",
                                          "memory.usage_in_bytes", read)) {
        return headroom;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
  for (std::string_view line : lines(meminfo)) {
    constexpr std::string_view kField = "MemAvailable:";
    if (line.substr(0, kField.size()) != kField) continue;
    std::string_view value = line.substr(kField.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Cuts off the unit: "MemAvailable:    8000 kB" leaves "8000", which gives 8192000 bytes.
    // Without a unit `unit` is npos and the whole rest is parsed.
    const std::size_t unit = value.find(' ');
    const auto kib = parse_int(value.substr(0, unit));
    if (!kib || *kib < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*kib) * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> statm_anonymous_pages(std::string_view statm) {
  // size resident shared text lib data dt, in pages.
  const auto fields = split(statm, ' ');
  if (fields.size() < 3) return std::nullopt;
  const auto resident = parse_int(fields[1]);
  const auto shared = parse_int(fields[2]);
  if (!resident || !shared || *resident < 0 || *shared < 0) return std::nullopt;
  // Resident pages less the shared ones: 1200 and 300 give 900. The clamp keeps a larger shared
  // count from wrapping around.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*resident - *shared, 0));
}

// The affinity mask takes precedence, as it can allow fewer CPUs than are online. The cgroup limit
// only ever lowers the count, and the result is at least 1: affinity 8, online 16 and limit 2 give
// 2.
std::uint64_t cpu_count(std::optional<std::uint64_t> affinity_cpus,
                        std::optional<std::uint64_t> online_cpus,
                        std::optional<std::uint64_t> cgroup_limit) {
  std::uint64_t count = 1;
  if (affinity_cpus && *affinity_cpus > 0) {
    count = *affinity_cpus;
  } else if (online_cpus && *online_cpus > 0) {
    count = *online_cpus;
  }
  if (cgroup_limit) count = std::min(count, std::max<std::uint64_t>(*cgroup_limit, 1));
  return count;
}

}  // namespace internal

std::uint64_t available_cpus() {
  const auto cgroup = read_whole_file("/proc/self/cgroup");
  const auto mountinfo = read_whole_file("/proc/self/mountinfo");
  std::optional<std::uint64_t> limit;
  // The group path means nothing without the mount it belongs to, so both texts are needed;
  // otherwise no cgroup limit applies.
  if (cgroup && mountinfo) limit = internal::cgroup_cpu_limit(*cgroup, *mountinfo, read_whole_file);
  return internal::cpu_count(affinity_cpu_count(), online_cpu_count(), limit);
}

std::uint64_t memory_available() {
  std::optional<std::uint64_t> available;
  if (const auto meminfo = read_whole_file("/proc/meminfo")) {
    available = internal::meminfo_available(*meminfo);
  }
  const auto cgroup = read_whole_file("/proc/self/cgroup");
  const auto mountinfo = read_whole_file("/proc/self/mountinfo");
  if (cgroup && mountinfo) {
    if (auto headroom = internal::cgroup_memory_headroom(*cgroup, *mountinfo, read_whole_file)) {
      // Takes the tighter of the machine's and the group's figure; when /proc/meminfo gave
      // nothing, the headroom stands alone.
      available = smaller(available, *headroom);
    }
  }
  // 0 is returned both when nothing could be determined and when the group has no headroom left.
  return available.value_or(0);
}

std::uint64_t anonymous_resident_bytes() {
  const auto statm = read_whole_file("/proc/self/statm");
  if (!statm) return 0;
  const auto pages = internal::statm_anonymous_pages(*statm);
  const long page = sysconf(_SC_PAGESIZE);
  if (!pages || page <= 0) return 0;
  // 900 pages of 4096 bytes give 3686400; a failed read, parse or page-size query has returned 0
  // before this.
  return *pages * static_cast<std::uint64_t>(page);
}

}  // namespace telva_base::machine
