/*
 * Checks how CPU and memory limits are worked out from the text of Linux's cgroup, mountinfo,
 * meminfo and statm files. The parsing functions take that text as arguments and read limit files
 * through a reader callback, so most cases run on an in-memory map of paths instead of the real
 * system. A group's path is joined to its mount point, and the tightest limit from there up to the
 * mount root wins. A few calls at the end of the tests ask the real machine and can only be
 * checked against loose bounds.
 */
#include "telva_base/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "telva_base/machine_internal.hpp"

namespace telva_base::machine {
namespace {

TEST(CpuCount, FollowsAffinityOnlineAndQuota) {
  using internal::cpu_count;
  EXPECT_EQ(cpu_count(6, 64, std::nullopt), 6u);
  EXPECT_EQ(cpu_count(std::nullopt, 64, std::nullopt), 64u);
  // An affinity count of zero counts as unknown, so the online count of 12 is used.
  EXPECT_EQ(cpu_count(0, 12, std::nullopt), 12u);
  // With nothing known the answer is still one, never zero.
  EXPECT_EQ(cpu_count(std::nullopt, std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(cpu_count(16, 64, 3), 3u);
  EXPECT_EQ(cpu_count(2, 64, 8), 2u);
  // A quota of zero CPUs is raised to one.
  EXPECT_EQ(cpu_count(16, 64, 0), 1u);
  // No clamp here: the table engine's options clamp to their own maximum.
  EXPECT_EQ(cpu_count(4096, 4096, std::nullopt), 4096u);

  const std::uint64_t here = available_cpus();
  EXPECT_GE(here, 1u);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which the cast below would turn into a huge bound.
  if (online > 0) {
    EXPECT_LE(here, static_cast<std::uint64_t>(online));
  }
}

// Stands in for the file system. A path absent from the map reads as nullopt, like a file that
// can't be opened.
struct FakeFiles {
  std::map<std::string, std::string> files;
  internal::FileReader reader() const {
    // The reader holds a pointer to this object, not a copy: files added later are seen, and the
    // object must outlive the reader.
    return [this](const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
  }
};

constexpr const char* kV2Mountinfo =
    "24 1 0:22 / / rw - ext4 /dev/sda1 rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(CgroupCpuLimit, Version2TakesTheSmallestQuotaAlongTheAncestry) {
  FakeFiles fs;
  fs.files["/sys/fs/cgroup/cpu.max"] = "max 100000\n";
  fs.files["/sys/fs/cgroup/a/cpu.max"] = "250000 100000\n";  // 2.5 CPUs -> 2
  fs.files["/sys/fs/cgroup/a/b/cpu.max"] = "max 100000\n";
  // The group's own file says max, so the 2 comes from its parent: 250000 / 100000 is 2.5, rounded
  // down.
  EXPECT_EQ(internal::cgroup_cpu_limit("0::/a/b\n", kV2Mountinfo, fs.reader()), 2u);

  fs.files["/sys/fs/cgroup/a/b/cpu.max"] = "50000 100000\n";  // half a CPU still counts as one
  EXPECT_EQ(internal::cgroup_cpu_limit("0::/a/b\n", kV2Mountinfo, fs.reader()), 1u);

  FakeFiles unlimited;
  unlimited.files["/sys/fs/cgroup/a/cpu.max"] = "max 100000\n";
  // The root's cpu.max is absent here; a missing file sets no limit and doesn't end the search.
  EXPECT_EQ(internal::cgroup_cpu_limit("0::/a\n", kV2Mountinfo, unlimited.reader()), std::nullopt);
  EXPECT_EQ(internal::cgroup_cpu_limit("0::/\n", kV2Mountinfo, FakeFiles{}.reader()), std::nullopt);
}

TEST(CgroupCpuLimit, Version1ReadsQuotaAndPeriodBelowTheMountRoot) {
  // A container sees its own group as the root of the mounted hierarchy.
  const char* mountinfo =
      "24 1 0:22 / / rw - overlay overlay rw\n"
      "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup "
      "rw,cpu,cpuacct\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  // The mount root /docker/abc is cut from /docker/abc/inner, which leaves /inner below the mount
  // point. The memory line comes first and must not be taken for the cpu one.
  const char* cgroup = "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc/inner\n0::/\n";
  FakeFiles fs;
  fs.files["/sys/fs/cgroup/cpu,cpuacct/inner/cpu.cfs_quota_us"] = "-1\n";
  fs.files["/sys/fs/cgroup/cpu,cpuacct/inner/cpu.cfs_period_us"] = "100000\n";
  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us"] = "400000\n";
  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us"] = "100000\n";
  // A quota of -1 means unlimited, so the inner group adds nothing and its parent gives 400000 /
  // 100000 = 4.
  EXPECT_EQ(internal::cgroup_cpu_limit(cgroup, mountinfo, fs.reader()), 4u);

  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us"] = "-1\n";
  EXPECT_EQ(internal::cgroup_cpu_limit(cgroup, mountinfo, fs.reader()), std::nullopt);
}

TEST(CgroupCpuLimit, MountPointsWithEscapedSpaces) {
  // Mountinfo writes a space as the octal escape \040; it must be decoded before the path is
  // looked up.
  const char* mountinfo = "30 24 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n";
  FakeFiles fs;
  fs.files["/sys/fs/my cgroup/g/cpu.max"] = "300000 100000";
  EXPECT_EQ(internal::cgroup_cpu_limit("0::/g", mountinfo, fs.reader()), 3u);
}

TEST(CgroupLines, MalformedLinesAreSkippedAndPathsKeepTheirColons) {
  // The first line has no colon and the second only one. In the third, the path is everything
  // after the second colon, so it stays /a:b.
  const char* cgroup = "garbage\n7:cpu\n0::/a:b\n";
  FakeFiles fs;
  fs.files["/sys/fs/cgroup/a:b/cpu.max"] = "200000 100000\n";
  fs.files["/sys/fs/cgroup/a:b/memory.max"] = "5000\n";
  fs.files["/sys/fs/cgroup/a:b/memory.current"] = "1000\n";
  EXPECT_EQ(internal::cgroup_cpu_limit(cgroup, kV2Mountinfo, fs.reader()), 2u);
  EXPECT_EQ(internal::cgroup_memory_headroom(cgroup, kV2Mountinfo, fs.reader()), 4000u);
}

TEST(MemoryAvailable, CgroupHeadroomIsTheLeastAlongTheAncestry) {
  FakeFiles fs;
  fs.files["/sys/fs/cgroup/memory.max"] = "max\n";
  fs.files["/sys/fs/cgroup/memory.current"] = "900\n";
  fs.files["/sys/fs/cgroup/a/memory.max"] = "10000\n";
  fs.files["/sys/fs/cgroup/a/memory.current"] = "4000\n";
  fs.files["/sys/fs/cgroup/a/b/memory.max"] = "8000\n";
  fs.files["/sys/fs/cgroup/a/b/memory.current"] = "1000\n";
  // The root has no limit, a has 10000 - 4000 = 6000 left and a/b has 8000 - 1000 = 7000, so the
  // parent decides.
  EXPECT_EQ(internal::cgroup_memory_headroom("0::/a/b\n", kV2Mountinfo, fs.reader()), 6000u);
  // A group past its limit has no headroom left.
  fs.files["/sys/fs/cgroup/a/b/memory.current"] = "9000\n";
  // 8000 - 9000 must stop at zero; an unsigned subtraction would wrap to a huge headroom.
  EXPECT_EQ(internal::cgroup_memory_headroom("0::/a/b\n", kV2Mountinfo, fs.reader()), 0u);
  EXPECT_EQ(internal::cgroup_memory_headroom("0::/\n", kV2Mountinfo, fs.reader()), std::nullopt);

  // Version 1: a limit near 2^63 is the kernel's "no limit".
  const char* mountinfo =
      "24 1 0:22 / / rw - overlay overlay rw\n"
      "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  FakeFiles v1;
  // This is 2^63 - 4096, so the test for "no limit" can't compare with 2^63 exactly.
  v1.files["/sys/fs/cgroup/memory/memory.limit_in_bytes"] = "9223372036854771712\n";
  v1.files["/sys/fs/cgroup/memory/memory.usage_in_bytes"] = "5\n";
  EXPECT_EQ(internal::cgroup_memory_headroom("4:memory:/docker/abc\n", mountinfo, v1.reader()),
            std::nullopt);
  v1.files["/sys/fs/cgroup/memory/memory.limit_in_bytes"] = "4096\n";
  EXPECT_EQ(internal::cgroup_memory_headroom("4:memory:/docker/abc\n", mountinfo, v1.reader()),
            4091u);
}

TEST(MemoryAvailable, MeminfoAvailableInBytes) {
  EXPECT_EQ(internal::meminfo_available("MemTotal:       24000000 kB\n"
                                        "MemFree:         1000 kB\n"
                                        "MemAvailable:    2048 kB\n"),
            2048u * 1024);
  // Without a MemAvailable line the result is nullopt, not a guess from the other fields.
  EXPECT_EQ(internal::meminfo_available("MemTotal: 5 kB\n"), std::nullopt);
  EXPECT_GT(memory_available(), 0u);
}

TEST(AnonymousResidentBytes, StatmResidentLessShared) {
  // The second field is resident pages and the third shared pages: 300 - 120 = 180. If shared is
  // the larger, as in the next case, the result is 0.
  EXPECT_EQ(internal::statm_anonymous_pages("1000 300 120 5 0 400 0\n"), 180u);
  EXPECT_EQ(internal::statm_anonymous_pages("1000 300 400 5 0 400 0\n"), 0u);
  EXPECT_EQ(internal::statm_anonymous_pages("1000 300\n"), std::nullopt);
  EXPECT_EQ(internal::statm_anonymous_pages("1000 x 1\n"), std::nullopt);
  EXPECT_GT(anonymous_resident_bytes(), 0u);
}

}  // namespace
}  // namespace telva_base::machine
