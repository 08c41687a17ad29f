#include "exactArithmetic.h"  // first: see there

#include "platform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(KORVANTHEL_PLATFORM_FALLBACK)
#define KORVANTHEL_FALLBACK 1
#elif defined(__linux__)
#define KORVANTHEL_LINUX 1
#elif defined(__APPLE__)
#define KORVANTHEL_MACOS 1
#elif defined(_WIN32)
#define KORVANTHEL_WINDOWS 1
#else
#define KORVANTHEL_FALLBACK 1
#endif

#if defined(KORVANTHEL_LINUX)
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(KORVANTHEL_MACOS)
#include <mach/mach.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>
#elif defined(KORVANTHEL_WINDOWS)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// GetActiveProcessorCount came with Windows 7.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#else
#if __has_include(<unistd.h>)
#include <unistd.h>
#endif
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define KORVANTHEL_HAS_RLIMIT 1
#endif
#if !defined(_WIN32) && __has_include(<pthread.h>)
#include <pthread.h>
#define KORVANTHEL_HAS_PTHREAD 1
#endif
#endif

// What the file primitives take: the C runtime's descriptors on Windows,
// POSIX's everywhere else.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(KORVANTHEL_WINDOWS)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- Files of Linux's /proc and /sys (parsed on every system) ----

// The first word of a file as a number, or -1 (missing file, "max", text).
double fileNumber(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return -1.0;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0' && value >= 0.0 ? value : -1.0;
}

// The value after `key` in a file of "key value" lines, or -1.
double keyedNumber(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double value = 0.0;
    if (fields >> name >> value && name == key) return value;
  }
  return -1.0;
}

bool inCommaList(const std::string& list, const std::string& name) {
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ','))
    if (item == name) return true;
  return false;
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += char(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct CgroupMount {
  std::string root;     // the directory of the hierarchy mounted there
  std::string point;    // where it is mounted
  bool v2 = false;      // cgroup2, else a v1 hierarchy
  std::string options;  // the super options: a v1 hierarchy's controllers
};

// The cgroup file systems of root/proc/self/mountinfo: lines "id parent
// major:minor root mount-point options [optional fields] - type source
// super-options".
std::vector<CgroupMount> cgroupMounts(const std::string& root) {
  std::vector<CgroupMount> mounts;
  std::ifstream in(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> head;
    std::string field;
    while (fields >> field && field != "-") head.push_back(field);
    std::string type, source, options;
    if (head.size() < 5 || !(fields >> type >> source)) continue;
    fields >> options;
    if (type != "cgroup2" && type != "cgroup") continue;
    mounts.push_back({unescapeMountField(head[3]), unescapeMountField(head[4]), type == "cgroup2",
                      options});
  }
  return mounts;
}

// The directories of the process's control group in one hierarchy, its own
// first and then each ancestor up to the top of the mount.
struct CgroupChain {
  bool v2 = false;
  std::vector<std::string> directories;
};

// Where the process's group path lies under a mount: the mount shows the
// hierarchy from mount.root down (a container without its own cgroup
// namespace sees its host's path in /proc/self/cgroup, and the mount of its
// own group at /sys/fs/cgroup). A path outside the mount reads the mount's
// top.
CgroupChain chainUnder(const std::string& root, const CgroupMount& mount,
                       const std::string& path) {
  std::string relative;
  if (path.find("/..") == std::string::npos) {
    if (mount.root == "/") {
      relative = path;
    } else if (path == mount.root || path.compare(0, mount.root.size() + 1, mount.root + "/") == 0) {
      relative = path.substr(mount.root.size());
    }
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::string top = root + mount.point;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  CgroupChain chain;
  chain.v2 = mount.v2;
  std::string directory = top + relative;
  chain.directories.push_back(directory);
  while (directory.size() > top.size()) {
    directory.erase(directory.rfind('/'));
    if (directory.size() < top.size()) break;
    chain.directories.push_back(directory);
  }
  return chain;
}

// The process's control groups that carry `controller`: the v2 group
// (whose files say whether the controller is enabled) and the v1 group of
// that controller, from root/proc/self/cgroup ("id:controllers:path", the
// v2 line with no controllers). Without mountinfo, the usual mount points.
std::vector<CgroupChain> cgroupChains(const std::string& root, const std::string& controller) {
  std::vector<CgroupMount> mounts = cgroupMounts(root);
  const bool mountsKnown = !mounts.empty();
  std::vector<CgroupChain> chains;
  std::ifstream in(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && !inCommaList(controllers, controller)) continue;
    if (!mountsKnown) {
      CgroupMount guess{"/", v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers, v2, ""};
      chains.push_back(chainUnder(root, guess, path));
      continue;
    }
    for (const CgroupMount& mount : mounts) {
      if (mount.v2 != v2 || (!v2 && !inCommaList(mount.options, controller))) continue;
      chains.push_back(chainUnder(root, mount, path));
      break;
    }
  }
  return chains;
}

// v1 reports "no limit" as a number near 2^63.
constexpr double kNoV1Limit = 4.0e18;

double memoryRoomOf(const std::string& directory, bool v2) {
  double limit, usage, inactive;
  if (v2) {
    limit = fileNumber(directory + "/memory.max");
    usage = fileNumber(directory + "/memory.current");
    inactive = keyedNumber(directory + "/memory.stat", "inactive_file");
  } else {
    limit = fileNumber(directory + "/memory.limit_in_bytes");
    if (limit >= kNoV1Limit) limit = -1.0;
    usage = fileNumber(directory + "/memory.usage_in_bytes");
    inactive = keyedNumber(directory + "/memory.stat", "total_inactive_file");
    if (inactive < 0.0) inactive = keyedNumber(directory + "/memory.stat", "inactive_file");
  }
  if (limit < 0.0) return kInfinity;
  // The kernel reclaims the inactive page cache before it refuses memory.
  const double used = std::max(0.0, usage) - std::max(0.0, inactive);
  return limit - std::max(0.0, used);
}

double cpuQuotaOf(const std::string& directory, bool v2) {
  double quota = -1.0, period = -1.0;
  if (v2) {
    std::ifstream in(directory + "/cpu.max");
    std::string quotaWord;
    if (in >> quotaWord >> period && quotaWord != "max") {
      char* end = nullptr;
      quota = std::strtod(quotaWord.c_str(), &end);
      if (end == quotaWord.c_str()) quota = -1.0;
    }
  } else {
    // cfs_quota_us is -1 without a quota, which fileNumber reads as -1 too.
    quota = fileNumber(directory + "/cpu.cfs_quota_us");
    period = fileNumber(directory + "/cpu.cfs_period_us");
  }
  return quota > 0.0 && period > 0.0 ? quota / period : kInfinity;
}

template <class Probe>
double smallestOverChains(const std::string& root, const std::string& controller, Probe probe) {
  double smallest = kInfinity;
  for (const CgroupChain& chain : cgroupChains(root, controller))
    for (const std::string& directory : chain.directories)
      smallest = std::min(smallest, probe(directory, chain.v2));
  return smallest;
}

#if defined(KORVANTHEL_LINUX)

// The size of the process's address space in bytes, or -1.
double addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0.0;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (!(statm >> pages) || pageSize <= 0) return -1.0;
  return pages * double(pageSize);
}

int affinityCount() {
  // Masks for more processors than cpu_set_t holds are allocated.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const int size = int(std::max<long>(configured, CPU_SETSIZE));
  cpu_set_t* set = CPU_ALLOC(size);
  if (set == nullptr) return -1;
  const std::size_t bytes = CPU_ALLOC_SIZE(size);
  int count = -1;
  if (sched_getaffinity(0, bytes, set) == 0) count = CPU_COUNT_S(bytes, set);
  CPU_FREE(set);
  return count;
}

#endif

}  // namespace

double memAvailableUnder(const std::string& root) {
  const double kilobytes = keyedNumber(root + "/proc/meminfo", "MemAvailable:");
  return kilobytes < 0.0 ? -1.0 : kilobytes * 1024.0;
}

double cgroupMemoryRoomUnder(const std::string& root) {
  return smallestOverChains(root, "memory", memoryRoomOf);
}

double cgroupCpuQuotaUnder(const std::string& root) {
  return smallestOverChains(root, "cpu", cpuQuotaOf);
}

#if defined(KORVANTHEL_LINUX)

void adviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || bytes < kHugePageAdviceMinBytes) return;
  const std::uintptr_t page = std::uintptr_t(pageSize);
  const std::uintptr_t begin = (std::uintptr_t(start) + page - 1) / page * page;
  const std::uintptr_t end = (std::uintptr_t(start) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

long runnableThreads() {
  // procs_running counts the runnable threads of the whole machine.
  const double running = keyedNumber("/proc/stat", "procs_running");
  return running < 0.0 ? -1 : long(running);
}

long onlineProcessors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

ProcessorLimits processorLimits() {
  return {onlineProcessors(), affinityCount(), cgroupCpuQuotaUnder("")};
}

double obtainableBytes() {
  // Memory the kernel can hand out now without swapping, not all of RAM.
  double obtainable = memAvailableUnder("");
  if (obtainable < 0.0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    obtainable = pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : kInfinity;
  }
  obtainable = std::min(obtainable, cgroupMemoryRoomUnder(""));
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const double used = std::max(0.0, addressSpaceBytes());
    obtainable = std::min(obtainable, double(limit.rlim_cur) - used);
  }
  return obtainable;
}

void onForkChild(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

#elif defined(KORVANTHEL_MACOS)

void adviseHugePages(void* start, std::size_t bytes) {
  (void)start;
  (void)bytes;
}

long runnableThreads() { return -1; }

long onlineProcessors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

ProcessorLimits processorLimits() {
  int active = 0;
  std::size_t size = sizeof active;
  if (sysctlbyname("hw.activecpu", &active, &size, nullptr, 0) != 0 || active <= 0) active = -1;
  return {onlineProcessors(), active, kInfinity};
}

double obtainableBytes() {
  // Free, speculative and inactive pages: what the system hands out before
  // it compresses or swaps.
  double obtainable = kInfinity;
  mach_port_t host = mach_host_self();
  vm_statistics64_data_t vm;
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  vm_size_t pageSize = 0;
  if (host_page_size(host, &pageSize) == KERN_SUCCESS &&
      host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) ==
          KERN_SUCCESS) {
    obtainable = (double(vm.free_count) + double(vm.speculative_count) +
                  double(vm.inactive_count)) *
                 double(pageSize);
  } else {
    std::uint64_t memory = 0;
    std::size_t size = sizeof memory;
    if (sysctlbyname("hw.memsize", &memory, &size, nullptr, 0) == 0) obtainable = double(memory);
  }
  mach_port_deallocate(mach_task_self(), host);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    obtainable = std::min(obtainable, double(limit.rlim_cur));
  return obtainable;
}

void onForkChild(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

#elif defined(KORVANTHEL_WINDOWS)

void adviseHugePages(void* start, std::size_t bytes) {
  (void)start;
  (void)bytes;
}

long runnableThreads() { return -1; }

long onlineProcessors() {
  const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? long(active) : 1;
}

ProcessorLimits processorLimits() {
  const long active = onlineProcessors();
  // The affinity mask covers one processor group of at most 64: it counts
  // only where the machine has no more.
  DWORD_PTR process = 0, system = 0;
  int allowed = -1;
  if (active <= 64 && GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
      process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    allowed = std::min<int>(count, int(active));
  }
  return {active, allowed, kInfinity};
}

double obtainableBytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return kInfinity;
  // Physical memory free now, what the commit limit still allows, and the
  // address space left.
  return std::min({double(status.ullAvailPhys), double(status.ullAvailPageFile),
                   double(status.ullAvailVirtual)});
}

void onForkChild(void (*handler)()) { (void)handler; }

#else  // POSIX fallback

void adviseHugePages(void* start, std::size_t bytes) {
  (void)start;
  (void)bytes;
}

long runnableThreads() { return -1; }

long onlineProcessors() {
#if defined(_SC_NPROCESSORS_ONLN)
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return online;
#endif
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? long(hardware) : 1;
}

ProcessorLimits processorLimits() { return {onlineProcessors(), -1, kInfinity}; }

double obtainableBytes() {
  double obtainable = kInfinity;
#if defined(_SC_PAGESIZE) && defined(_SC_AVPHYS_PAGES)
  const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) obtainable = double(pages) * double(pageSize);
#elif defined(_SC_PAGESIZE) && defined(_SC_PHYS_PAGES)
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) obtainable = double(pages) * double(pageSize);
#endif
#if defined(KORVANTHEL_HAS_RLIMIT)
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    obtainable = std::min(obtainable, double(limit.rlim_cur));
#endif
  return obtainable;
}

void onForkChild(void (*handler)()) {
#if defined(KORVANTHEL_HAS_PTHREAD)
  pthread_atfork(nullptr, nullptr, handler);
#else
  (void)handler;
#endif
}

#endif

// ---- Files ----
// Linux, macOS and the fallback share POSIX's calls; Windows has its C
// runtime's and its own rename.

bool removePath(const std::string& path) { return std::remove(path.c_str()) == 0; }

namespace {
long writeSome(int fd, const char* data, std::size_t size);
}  // namespace

bool writeAllBytes(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    // Windows' write takes an unsigned count; POSIX allows short writes.
    const std::size_t chunk = std::min<std::size_t>(size - written, std::size_t(1) << 30);
    const long w = writeSome(fd, data + written, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    written += std::size_t(w);
  }
  return true;
}

#if defined(KORVANTHEL_WINDOWS)

PathKind pathKind(const std::string& path) {
  struct _stat64 info;
  if (::_stat64(path.c_str(), &info) != 0) return PathKind::missing;
  if ((info.st_mode & _S_IFMT) == _S_IFDIR) return PathKind::directory;
  if ((info.st_mode & _S_IFMT) == _S_IFREG) return PathKind::regular;
  return PathKind::other;
}

bool sameFileOnDisk(const std::string& a, const std::string& b) {
  (void)a;
  (void)b;
  return false;
}

int createTemporaryBeside(const std::string& target, std::string& path) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = target + "." + std::to_string(_getpid()) + "." + std::to_string(attempt) + ".tmp";
    fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) path.clear();
  return fd;
}

namespace {
// One write of at most 2^30 bytes: what it wrote, or -1.
long writeSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, unsigned(size));
}
}  // namespace

bool flushToDisk(int fd) { return ::_commit(fd) == 0; }

bool closeDescriptor(int fd) { return ::_close(fd) == 0; }

bool replacePath(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
}

// MOVEFILE_WRITE_THROUGH has flushed the rename already.
void flushDirectoryOf(const std::string& path) { (void)path; }

#else  // POSIX: Linux, macOS, the fallback

PathKind pathKind(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? PathKind::missing : PathKind::unknown;
  if (S_ISDIR(info.st_mode)) return PathKind::directory;
  if (S_ISLNK(info.st_mode)) return PathKind::link;
  if (S_ISREG(info.st_mode)) return PathKind::regular;
  return PathKind::special;
}

bool sameFileOnDisk(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

int createTemporaryBeside(const std::string& target, std::string& path) {
  std::string name = target + ".XXXXXX";
  const int fd = ::mkstemp(&name[0]);
  if (fd < 0) {
    path.clear();
    return -1;
  }
  path = name;
  // mkstemp makes the file private; the output gets the permissions any new
  // file of this process gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return fd;
}

namespace {
long writeSome(int fd, const char* data, std::size_t size) {
  return long(::write(fd, data, size));
}
}  // namespace

bool flushToDisk(int fd) { return ::fsync(fd) == 0; }

bool closeDescriptor(int fd) { return ::close(fd) == 0; }

bool replacePath(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void flushDirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
#if defined(O_DIRECTORY)
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
#else
  const int fd = ::open(directory.c_str(), O_RDONLY);
#endif
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

#endif
