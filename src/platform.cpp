/*
 * Asks the kernel for huge pages and reads machine-wide thread and processor counts, keeping no
 * state between calls.
 */
#include "platform.h"

#include <cstdint>
#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

void adviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || bytes < kHugePageAdviceMinBytes) return;
  const std::uintptr_t page = std::uintptr_t(pageSize);
  // Rounds inwards to whole pages, since madvise needs an aligned start: with 4096-byte pages,
  // start 5000 becomes 8192.
  std::uintptr_t begin = (std::uintptr_t(start) + page - 1) / page * page;
  std::uintptr_t end = (std::uintptr_t(start) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

long runnableThreads() {
  // procs_running in /proc/stat counts the runnable threads of the whole
  // machine.
  std::FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return -1;
  char line[256];
  long running = -1;
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    // Lines longer than the buffer arrive in pieces; without a match, running stays -1.
    if (std::sscanf(line, "procs_running %ld", &running) == 1) break;
  }
  std::fclose(stat);
  return running;
}

long onlineProcessors() { return sysconf(_SC_NPROCESSORS_ONLN); }
