// The probes of platform.cpp: the Linux files read from fixture trees (a
// container's cgroup v2, the host's view with limits on ancestors, cgroup
// v1 at an escaped mount point, a group outside its mount), what the
// running system reports, and the file primitives on files made here.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "hugePagePool.h"
#include "hugePageVector.h"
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
  EXPECT_GE(runnableThreads(), -1);
}

#if defined(__linux__)
// The flags the kernel keeps for the mapping that holds `address`, from
// /proc/self/smaps ("hg": huge pages advised); empty if it is not found.
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

bool advisedHuge(const void* address) {
  return mappingFlags(address).find(" hg ") != std::string::npos;
}

TEST(Platform, HugePageAdviceCoversTheWholePagesOfLargeBlocksOnly) {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  const std::size_t large = std::size_t(16) << 20;
  // Mappings of their own, so that no earlier advice on the heap shows.
  struct Mapping {
    explicit Mapping(std::size_t n) : bytes(n) {
      void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      start = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~Mapping() {
      if (start != nullptr) munmap(start, bytes);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    char* start;
    std::size_t bytes;
  };
  Mapping big(large + 2 * page), small(kHugePageAdviceMinBytes);
  ASSERT_NE(big.start, nullptr);
  ASSERT_NE(small.start, nullptr);
  for (std::size_t k = 0; k < big.bytes; k += 4093) big.start[k] = char(k % 127);
  // From one byte into the first page to one byte into the page after the
  // last whole one: the whole pages between are advised, neither end.
  adviseHugePages(big.start + 1, large + page);
  // One byte short of the size worth advising.
  adviseHugePages(small.start, kHugePageAdviceMinBytes - 1);
  for (std::size_t k = 0; k < big.bytes; k += 4093) ASSERT_EQ(big.start[k], char(k % 127)) << k;

  const std::string flags = mappingFlags(big.start);
  if (flags.empty()) GTEST_SKIP() << "/proc/self/smaps does not show the mappings";
  // Linux advises where the kernel has transparent huge pages; the POSIX
  // fallback never does.
#if defined(KORVANTHEL_PLATFORM_FALLBACK) || !defined(MADV_HUGEPAGE)
  const bool expected = false;
#else
  const bool expected = std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
#endif
  EXPECT_FALSE(advisedHuge(big.start)) << "the partial first page";
  EXPECT_EQ(advisedHuge(big.start + page), expected) << "the first whole page";
  EXPECT_EQ(advisedHuge(big.start + large), expected) << "the last whole page";
  EXPECT_FALSE(advisedHuge(big.start + large + page)) << "the partial last page";
  EXPECT_FALSE(advisedHuge(small.start)) << "a block below the size worth advising";
}
#endif

TEST(HugePages, LargeVectorsStartOnAHugePageAndSmallOnesAsUsual) {
  HugePageVector<double> large(kHugePageAdviceMinBytes / sizeof(double));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % HugePageAllocator<double>::kAlignment,
            0u);
  for (std::size_t i = 0; i < large.size(); i += 1000) EXPECT_EQ(large[i], 0.0);
  // Growing through the threshold moves the values to an aligned block.
  HugePageVector<int> growing;
  for (int i = 0; i < int(kHugePageAdviceMinBytes / sizeof(int)) + 5; ++i) growing.push_back(i);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(growing.data()) % HugePageAllocator<int>::kAlignment,
            0u);
  for (int i = 0; i < int(growing.size()); i += 997) ASSERT_EQ(growing[std::size_t(i)], i);
}

TEST(HugePages, PoolBlocksNeverOverlapAndAreTakenBackBySize) {
  // Lists of every size grow, shrink and go in a shuffled order; each
  // keeps a pattern of its own, which a block handed out twice, or carved
  // across another, would overwrite.
  auto pool = std::make_shared<HugePagePool>();
  std::vector<PooledVector<int>> lists;
  for (int i = 0; i < 3000; ++i) lists.emplace_back(HugePagePoolAllocator<int>(pool));
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return int(state >> 33);
  };
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      PooledVector<int>& list = lists[i];
      const int action = next() % 4;
      if (action == 0) {
        PooledVector<int>(list.get_allocator()).swap(list);  // gives the block back
      } else {
        // Up to 5,000 ints: the largest lists leave the pool's sizes.
        const int grow = next() % (i % 50 == 0 ? 5000 : 40);
        for (int k = 0; k < grow; ++k) list.push_back(int(i) * 7919 + int(list.size()));
      }
    }
    for (std::size_t i = 0; i < lists.size(); ++i)
      for (std::size_t k = 0; k < lists[i].size(); ++k)
        ASSERT_EQ(lists[i][k], int(i) * 7919 + int(k)) << "round " << round << ", list " << i;
  }
  // A list that outlives the loop that made the pool keeps the pool.
  PooledVector<int> kept(lists[1]);
  lists.clear();
  pool.reset();
  kept.push_back(1);
  EXPECT_EQ(kept.back(), 1);
}

#if !defined(_WIN32)
// A new directory of the test's own, removed with all it holds.
struct ScratchDirectory {
  ScratchDirectory() {
    std::string name = testing::TempDir() + "korvanthel-platform-XXXXXX";
    if (::mkdtemp(&name[0]) != nullptr) path = name + "/";
  }
  ~ScratchDirectory() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string path;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PlatformFiles, KindsAndIdentityOfPaths) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string& d = scratch.path;
  writeText(d + "file", "bytes");
  writeText(d + "copy", "bytes");
  ASSERT_EQ(::mkdir((d + "directory").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((d + "file").c_str(), (d + "link").c_str()), 0);
  ASSERT_EQ(::link((d + "file").c_str(), (d + "hardlink").c_str()), 0);
  const bool fifo = ::mkfifo((d + "fifo").c_str(), 0600) == 0;

  struct Case {
    std::string name;
    PathKind kind;
  };
  std::vector<Case> cases = {
      {"file", PathKind::regular},
      {"hardlink", PathKind::regular},
      {"directory", PathKind::directory},
      {"link", PathKind::link},  // not followed to the regular file
      {"missing", PathKind::missing},
      {"missing/below", PathKind::missing},
      // A regular file taken for a directory: ENOTDIR, not ENOENT.
      {"file/below", PathKind::unknown},
  };
  if (fifo) cases.push_back({"fifo", PathKind::special});
  for (const Case& c : cases) EXPECT_EQ(pathKind(d + c.name), c.kind) << c.name;

  struct Pair {
    std::string a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"file", "hardlink", true},   // one inode under two names
      {"file", "link", true},       // the link is followed
      {"file", "copy", false},      // the same bytes in another file
      {"file", "missing", false},
      {"missing", "missing", false},  // nothing on the disk to be the same
  };
  for (const Pair& p : pairs)
    EXPECT_EQ(sameFileOnDisk(d + p.a, d + p.b), p.same) << p.a << " and " << p.b;
}

TEST(PlatformFiles, TemporaryFileWrittenFlushedAndPutInPlace) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string target = scratch.path + "target";
  writeText(target, "old contents, longer than the new");
  const std::string bytes("new\0bytes\n", 10);

  std::string temporary;
  const int fd = createTemporaryBeside(target, temporary);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(temporary.compare(0, target.size() + 1, target + "."), 0) << temporary;
  EXPECT_EQ(pathKind(temporary), PathKind::regular);
  // The permissions of any new file: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info;
  ASSERT_EQ(::stat(temporary.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  EXPECT_TRUE(writeAllBytes(fd, bytes.data(), bytes.size()));
  EXPECT_TRUE(flushToDisk(fd));
  EXPECT_TRUE(closeDescriptor(fd));
  EXPECT_EQ(readText(temporary), bytes);
  EXPECT_TRUE(replacePath(temporary, target));
  flushDirectoryOf(target);
  EXPECT_EQ(readText(target), bytes);
  EXPECT_EQ(pathKind(temporary), PathKind::missing);

  EXPECT_TRUE(removePath(target));
  EXPECT_EQ(pathKind(target), PathKind::missing);
  errno = 0;
  EXPECT_FALSE(removePath(target));
  EXPECT_EQ(errno, ENOENT);

  // Beside a path in a missing directory: no file, no path, the error told.
  std::string none = "left as it was";
  errno = 0;
  EXPECT_LT(createTemporaryBeside(scratch.path + "missing/target", none), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(none.empty());
}
#endif

}  // namespace
