// The probes of platform.cpp: the Linux files read from fixture trees (a
// container's cgroup v2, the host's view with limits on ancestors, cgroup
// v1 at an escaped mount point, a group outside its mount), and what the
// running system reports.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform.h"

namespace {

const std::string kFixtures = KORVANTHEL_FIXTURES;
const double kInf = INFINITY;

TEST(Platform, CgroupAndMeminfoFixtures) {
  struct Case {
    const char* tree;
    double memoryRoom, cpuQuota, memAvailable;
  };
  const Case cases[] = {
      // 1 GiB limit, 512 MiB used of which 128 MiB inactive page cache.
      {"cgroup-v2-container", 1073741824.0 - (536870912.0 - 134217728.0), 1.5, 8000000.0 * 1024},
      // Unlimited itself; the parent leaves 2e9 - (1.5e9 - 1e8), the
      // grandparent 9e9; the grandparent's quota of 2 is the smallest.
      {"cgroup-v2-nested", 6e8, 2.0, -1.0},
      // The parent's 4 GiB, 3 GiB used of which 1 GiB inactive: 2 GiB.
      {"cgroup-v1", 2147483648.0, 2.5, -1.0},
      // The group's path lies outside the mount: the mount's top.
      {"cgroup-v2-outside", 2000.0, kInf, -1.0},
      {"no-such-tree", kInf, kInf, -1.0},
  };
  for (const Case& c : cases) {
    const std::string root = kFixtures + "/" + c.tree;
    EXPECT_EQ(cgroupMemoryRoomUnder(root), c.memoryRoom) << c.tree;
    EXPECT_EQ(cgroupCpuQuotaUnder(root), c.cpuQuota) << c.tree;
    EXPECT_EQ(memAvailableUnder(root), c.memAvailable) << c.tree;
  }
}

TEST(Platform, TheRunningSystemAnswers) {
  EXPECT_GE(onlineProcessors(), 1);
  const ProcessorLimits processors = processorLimits();
  EXPECT_EQ(processors.online, onlineProcessors());
  EXPECT_TRUE(processors.allowed == -1 ||
              (processors.allowed >= 1 && processors.allowed <= processors.online));
  EXPECT_GT(processors.cpuQuota, 0.0);
  const double obtainable = obtainableBytes();
  EXPECT_GT(obtainable, 0.0);
  // Huge-page advice on a small block and on an unaligned large one.
  std::vector<char> block((std::size_t(16) << 20) + 3);
  adviseHugePages(block.data() + 1, block.size() - 1);
  adviseHugePages(block.data(), 10);
  EXPECT_GE(runnableThreads(), -1);
}

}  // namespace
