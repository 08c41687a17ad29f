// Everything the core asks of the operating system: memory, cores, load,
// pages, forks and files. One branch per system (Linux, macOS, Windows) and a POSIX
// fallback for the others; building with KORVANTHEL_PLATFORM_FALLBACK
// defined takes the fallback on any system, so that the tests exercise it.
#ifndef KORVANTHEL_PLATFORM_H
#define KORVANTHEL_PLATFORM_H

#include <cstddef>
#include <limits>
#include <string>

// Blocks smaller than this gain nothing from huge pages.
constexpr std::size_t kHugePageAdviceMinBytes = std::size_t(8) << 20;

// Asks the kernel for huge pages behind memory about to be written for the
// first time. With 4 kB pages a column walk through a large table misses the
// TLB at every row, and first touch costs some 250,000 page faults per GB.
// Advice only: nothing changes where it is not supported.
void adviseHugePages(void* start, std::size_t bytes);

// Runnable threads of the whole machine, this process's own included, or -1
// where the system does not tell.
long runnableThreads();
// Processors online (at least 1).
long onlineProcessors();

// What limits the processors this process may use; the thread policy
// (threadPolicy.h) turns them into a count.
struct ProcessorLimits {
  long online = 1;  // processors online, at least 1
  // Processors the process may run on (its affinity mask, or what the
  // system reports as active), or -1 where the system does not tell.
  int allowed = -1;
  // The CPU quota of its control groups in processors' worth of time, or
  // infinity without one.
  double cpuQuota = std::numeric_limits<double>::infinity();
};
ProcessorLimits processorLimits();

// Bytes this process can still obtain, or infinity where nothing is known:
// memory the system can hand out now without swapping, no more than the
// memory limits of the process's control groups leave, nor its address
// space limit.
double obtainableBytes();

// Runs handler in the child after every fork of this process (nothing where
// the system has no fork).
void onForkChild(void (*handler)());

// The Linux probes, reading the system's files under root ("" for the
// running system; tests point it at fixture files). Compiled on every
// system, used only on Linux.

// MemAvailable of root/proc/meminfo in bytes, or -1.
double memAvailableUnder(const std::string& root);
// What the memory limits of the process's control group and of each of its
// ancestors leave, the smallest of them: limit less usage, the reclaimable
// page cache (inactive_file) not counted as used. cgroup v2 and v1, found
// through root/proc/self/cgroup and root/proc/self/mountinfo. Infinity
// without a limit.
double cgroupMemoryRoomUnder(const std::string& root);
// The CPU quota (processors' worth of time per period) of the process's
// control group and its ancestors, the smallest of them: cgroup v2 cpu.max,
// v1 cpu.cfs_quota_us / cpu.cfs_period_us. Infinity without a quota.
double cgroupCpuQuotaUnder(const std::string& root);

// ---- Files ----
// The primitives under files.cpp. Descriptors are the C runtime's; a
// function that fails leaves the system's error in errno.

// What a path names, the path itself: a symbolic link is not followed
// (Windows follows it and reports what lies behind). `special` is a FIFO, a
// device or a socket, told apart by POSIX systems; `other` is any file but
// a regular one or a directory on Windows, which tells no more. `unknown` is
// a path that cannot be examined for another reason than being missing;
// Windows reports any such path as missing.
enum class PathKind { missing, regular, directory, link, special, other, unknown };
PathKind pathKind(const std::string& path);

// True when both paths exist and are one file (the same device and inode).
// False on Windows, where the system is not asked.
bool sameFileOnDisk(const std::string& a, const std::string& b);

// Creates a new file beside target (target plus a suffix), open for
// writing, with the permissions any new file of this process gets. Returns
// its descriptor and sets path, or returns -1 (path then empty).
int createTemporaryBeside(const std::string& target, std::string& path);

// Writes all size bytes, resuming after interruptions; false on an error.
bool writeAllBytes(int fd, const char* data, std::size_t size);
// Flushes the file's data to the disk; false on an error.
bool flushToDisk(int fd);
// Closes the descriptor; false on an error.
bool closeDescriptor(int fd);
// Puts from in place of to, replacing what is there at once; false on an
// error.
bool replacePath(const std::string& from, const std::string& to);
// Removes the file; false on an error.
bool removePath(const std::string& path);
// Flushes the directory that holds path, so that a rename into it lasts.
// Nothing where directories cannot be flushed.
void flushDirectoryOf(const std::string& path);

#endif
