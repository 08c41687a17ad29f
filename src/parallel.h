// Threads: the package's one thread policy (how many threads a call may
// use, one in a forked child), the team size worth starting, the calling
// thread's index, and tasks run in batches between which the calling thread
// polls the host. No exception leaves a parallel region: FirstException
// carries it out to the calling thread.
#ifndef KORVANTHEL_PARALLEL_H
#define KORVANTHEL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "console.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// The threads a call asking for `requested` uses: no more than the cores
// the process may use (its affinity and its control group's CPU quota), and
// one in a child forked after threads ran, where the OpenMP runtime's
// threads do not exist and a team would wait for them forever.
int threadsToUse(int requested);

// True in a process forked from one that loaded the core.
bool inForkedChild();

// For tests: with forced teams, threadsToUse and threadsWorthStarting give
// what is asked (one in a forked child still), so that multi-thread runs
// are multi-thread on a busy or small machine.
void forceRequestedTeams(bool forced);

// Threads of `wanted` worth starting now, when `own` threads of this process
// are already running: no more than the processors that other running
// programs leave free (at least one). A thread that another program
// preempts holds up every merge it takes part in, so a team larger than
// the free processors is much slower than a smaller one.
int threadsWorthStarting(int wanted, int own);

// Index of the calling thread within its team (0 outside parallel code).
inline int threadIndex() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The first exception thrown by any thread of a parallel region, kept so
// that the calling thread rethrows it after the region: one that leaves an
// OpenMP region ends the process. Once one is kept, the other tasks of the
// region are skipped.
class FirstException {
 public:
  template <class Work>
  void capture(Work&& work) noexcept {
    if (failed()) return;
    try {
      work();
    } catch (...) {
      bool expected = false;
      if (claimed_.compare_exchange_strong(expected, true)) error_ = std::current_exception();
    }
  }
  bool failed() const noexcept { return claimed_.load(std::memory_order_relaxed); }
  // After the region (whose end orders error_'s write before this read).
  void rethrow() {
    if (error_) {
      std::exception_ptr error = error_;
      error_ = nullptr;
      claimed_ = false;
      std::rethrow_exception(error);
    }
  }

 private:
  std::atomic<bool> claimed_{false};
  std::exception_ptr error_;
};

// Runs task(0) .. task(tasks-1) on up to `threads` threads, in batches of
// about one polling period of work, units(first, last) being the work of
// tasks first .. last-1. Between batches the calling thread reports the
// work to meter, which polls for interrupts: only that thread ever talks to
// the host, and it does so several times a second. An exception of a task
// reaches the caller after its batch.
template <class Task, class Units>
void runTasks(int tasks, int threads, WorkMeter& meter, Task task, Units units) {
  if (tasks <= 0) return;
  const std::int64_t perTask = std::max<std::int64_t>(1, units(0, tasks) / tasks);
  const int batch = int(std::max<std::int64_t>(
      1, std::min<std::int64_t>(tasks, WorkMeter::kDefaultPeriod / perTask)));
  threads = threadsWorthStarting(threads, 1);
  FirstException failure;
  for (int first = 0; first < tasks; first += batch) {
    const int last = std::min(tasks, first + batch);
    if (threads > 1) {
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
#endif
      for (int t = first; t < last; ++t) failure.capture([&] { task(t); });
      failure.rethrow();
    } else {
      for (int t = first; t < last; ++t) task(t);
    }
    meter.add(units(first, last));
  }
}

// Cuts lines 0 .. count-1 of entriesOf(i) entries each into tasks of
// consecutive lines of at least targetEntries entries (the last may hold
// fewer): task t is lines bounds[t] .. bounds[t+1]-1.
template <class EntriesOf>
std::vector<int> taskBounds(int count, std::int64_t targetEntries, EntriesOf entriesOf) {
  std::vector<int> bounds{0};
  std::int64_t entries = 0;
  for (int i = 0; i < count; ++i) {
    entries += entriesOf(i);
    if (entries >= targetEntries) {
      bounds.push_back(i + 1);
      entries = 0;
    }
  }
  if (bounds.back() != count) bounds.push_back(count);
  return bounds;
}

#endif
