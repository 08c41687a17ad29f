// Everything the core asks of the operating system.
#ifndef KORVANTHEL_PLATFORM_H
#define KORVANTHEL_PLATFORM_H

#include <cstddef>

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
// Processors online.
long onlineProcessors();

#endif
