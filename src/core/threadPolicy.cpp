/*
 * Decides how many threads to use and keeps the reason beside the count. threadSystem gathers the
 * processor limits, the environment and two process-wide flags into one ThreadSystem;
 * chooseThreads then weighs that against the request, with usableCores as the ceiling unless teams
 * are forced. The longer chooseThreads works from its arguments alone, while the shorter one takes
 * a new snapshot of the system on each call.
 */
#include "exactArithmetic.h"  // first: see there

#include "threadPolicy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Set by enterForkedChild and not reset here, so a child's own children inherit it as true.
std::atomic<bool> forkedChild{false};
std::atomic<bool> teamsForced{false};

void enterForkedChild() { forkedChild = true; }

// Installed when the library is loaded, before any thread is started.
const bool forkHandlerInstalled = (onForkChild(enterForkedChild), true);

// A count from the environment as the OpenMP runtime reads it (the first
// number of a list such as "4,2"), or 0.
int environmentCount(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return 0;
  // atoi stops at the first character that is no digit, so "4,2" gives 4. Text without a leading
  // number gives 0, which lowerTo takes as no limit.
  const int count = std::atoi(value);
  return count >= 1 ? count : 0;
}

// count lowered to limit (when 1 <= limit < count), which then decides.
void lowerTo(ThreadCount& count, int limit, ThreadReason reason) {
  // The comparison is strict, so when two limits are equal the one applied first stays the reason.
  if (limit >= 1 && limit < count.count) count = {limit, reason};
}

}  // namespace

const char* threadReasonText(ThreadReason reason) {
  switch (reason) {
    case ThreadReason::ForkedChild:
      return "a forked process runs on one thread";
    case ThreadReason::Argument:
      return "the count asked for";
    case ThreadReason::Option:
      return "the option Korvanthel.threads";
    case ThreadReason::Processors:
      return "every processor";
    case ThreadReason::Affinity:
      return "the processors the process may run on";
    case ThreadReason::CpuQuota:
      return "the CPU quota of its control group";
    case ThreadReason::Sharing:
      return "its share of the processors beside the other processes";
    case ThreadReason::OmpThreadLimit:
      return "OMP_THREAD_LIMIT";
    case ThreadReason::OmpNumThreads:
      return "OMP_NUM_THREADS";
    case ThreadReason::CheckLimit:
      return "R CMD check's limit of 2";
    case ThreadReason::Work:
      return "the work keeps no more threads busy";
  }
  return "";
}

bool inForkedChild() {
  (void)forkHandlerInstalled;
  return forkedChild;
}

void forceRequestedTeams(bool forced) { teamsForced = forced; }
bool requestedTeamsForced() { return teamsForced; }

ThreadSystem threadSystem() {
  ThreadSystem system;
  system.processors = processorLimits();
  system.ompThreadLimit = environmentCount("OMP_THREAD_LIMIT");
  system.ompNumThreads = environmentCount("OMP_NUM_THREADS");
  const char* checking = std::getenv("_R_CHECK_LIMIT_CORES_");
  // Any value but these two spellings turns the limit on, even "0".
  system.checkLimit = checking != nullptr && std::string(checking) != "false" &&
                      std::string(checking) != "FALSE";
  system.forkedChild = inForkedChild();
  system.forced = requestedTeamsForced();
  return system;
}

ThreadCount usableCores(const ProcessorLimits& processors) {
  const int online = int(std::max(1L, processors.online));
  ThreadCount cores{online, ThreadReason::Processors};
  if (processors.allowed > 0)
    cores = {processors.allowed,
             processors.allowed < online ? ThreadReason::Affinity : ThreadReason::Processors};
  // The quota is rounded up and kept at 1 or more: 2.5 on 8 processors gives 3 threads, 0.5 gives
  // 1.
  if (processors.cpuQuota < double(cores.count))
    cores = {std::max(1, int(std::ceil(processors.cpuQuota))), ThreadReason::CpuQuota};
  return cores;
}

int usableCores() { return usableCores(processorLimits()).count; }

ThreadCount chooseThreads(const ThreadRequest& request, const ThreadSystem& system,
                          int usefulAtMost) {
  // Comes before all else, so neither an argument nor forced teams can raise a forked child above
  // one thread.
  if (system.forkedChild) return {1, ThreadReason::ForkedChild};
  const ThreadCount cores = usableCores(system.processors);
  ThreadCount chosen;
  if (request.argument > 0 || request.option > 0) {
    chosen = request.argument > 0 ? ThreadCount{request.argument, ThreadReason::Argument}
                                  : ThreadCount{request.option, ThreadReason::Option};
    // A request above the cores takes their count and their reason: 16 asked for on 8 processors
    // becomes 8. The environment's limits in the other branch do not apply to a request.
    if (!system.forced && chosen.count > cores.count) chosen = cores;
  } else {
    // Sharing divides first and the limits then lower the share: 16 cores among 4 processes give 4
    // each, and an OMP_THREAD_LIMIT of 2 makes that 2. Cores already cut below the online count by
    // affinity or quota are not divided again.
    chosen = cores;
    // Processes that may all run anywhere split the machine; one bound to
    // some processors by its launcher has them to itself.
    if (request.sharing > 1 && cores.count >= system.processors.online)
      chosen = {std::max(1, cores.count / request.sharing), ThreadReason::Sharing};
    lowerTo(chosen, system.ompThreadLimit, ThreadReason::OmpThreadLimit);
    lowerTo(chosen, system.ompNumThreads, ThreadReason::OmpNumThreads);
    if (system.checkLimit) lowerTo(chosen, 2, ThreadReason::CheckLimit);
  }
  // Applies last and to requested counts too, forced or not; 0 or less sets no bound.
  if (usefulAtMost > 0) lowerTo(chosen, usefulAtMost, ThreadReason::Work);
  return chosen;
}

ThreadCount chooseThreads(const ThreadRequest& request, int usefulAtMost) {
  return chooseThreads(request, threadSystem(), usefulAtMost);
}
