// The package's one thread policy: how many threads a run gets, from what
// its caller asks and what the process may use, and which of them decided.
// Every caller (the R glue, the driver, the MPI program) asks chooseThreads;
// the system's own figures come from platform.h.
#ifndef KORVANTHEL_THREAD_POLICY_H
#define KORVANTHEL_THREAD_POLICY_H

#include "platform.h"

// What a caller asks for. A count of 0 (or less) is not given.
struct ThreadRequest {
  // The run's own count: R's `threads`, the MPI program's --threads.
  int argument = 0;
  // A standing setting for runs that give no count: R's option
  // Korvanthel.threads (the original entry points pass none).
  int option = 0;
  // Processes that share this machine's processors when nothing binds them
  // to some (an MPI job's ranks on one node): the default is their share.
  int sharing = 1;
};

// The setting that decided a count, in the order the policy applies them.
enum class ThreadReason {
  ForkedChild,     // a child forked after threads ran: one thread
  Argument,        // the count asked for
  Option,          // the standing setting
  Processors,      // every processor online (the default)
  Affinity,        // the processors the process may run on
  CpuQuota,        // its control group's CPU quota
  Sharing,         // its share of the machine beside the other processes
  OmpThreadLimit,  // OMP_THREAD_LIMIT (defaults only)
  OmpNumThreads,   // OMP_NUM_THREADS (defaults only)
  CheckLimit,      // _R_CHECK_LIMIT_CORES_: R CMD check allows 2
  Work,            // the work keeps no more busy
};

// A few words, such as "the CPU quota of its control group".
const char* threadReasonText(ThreadReason reason);

struct ThreadCount {
  int count = 1;  // at least 1
  ThreadReason reason = ThreadReason::Argument;
  const char* why() const { return threadReasonText(reason); }
};

// Everything of the process the policy reads, as threadSystem() finds it
// now; tests build their own.
struct ThreadSystem {
  ProcessorLimits processors;
  int ompThreadLimit = 0;  // OMP_THREAD_LIMIT as a count, 0 unset or below 1
  int ompNumThreads = 0;   // OMP_NUM_THREADS's first count, likewise
  bool checkLimit = false;   // _R_CHECK_LIMIT_CORES_ set and not "false"
  bool forkedChild = false;  // inForkedChild()
  bool forced = false;       // requestedTeamsForced()
};
ThreadSystem threadSystem();

// The threads of one run:
//  - 1 in a child forked after threads ran, where the OpenMP runtime's
//    threads do not exist and a team would wait for them forever;
//  - the argument, else the option: no more than usableCores(system);
//  - neither: usableCores, divided among `sharing` processes where it is
//    every processor online, then no more than OMP_THREAD_LIMIT and
//    OMP_NUM_THREADS allow, and 2 under R CMD check's limit;
//  - at most usefulAtMost (when above 0): a thread beyond what the work
//    keeps busy only holds caches of its own.
// With forced teams a given count is not capped to the cores.
ThreadCount chooseThreads(const ThreadRequest& request, const ThreadSystem& system,
                          int usefulAtMost = 0);
ThreadCount chooseThreads(const ThreadRequest& request, int usefulAtMost = 0);

// The processors the process may use (count at least 1): those it may run
// on, else all online, no more than the CPU quota rounded up.
ThreadCount usableCores(const ProcessorLimits& processors);
int usableCores();

// True in a process forked from one that loaded the core.
bool inForkedChild();

// For tests: with forced teams, a given count is used however few cores
// the process may use and however busy they are (threadsWorthStarting), so
// that multi-thread runs are multi-thread on a busy or small machine. A
// forked child still runs on one thread.
void forceRequestedTeams(bool forced);
bool requestedTeamsForced();

#endif
