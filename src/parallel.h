// Threads: the team size worth starting, the calling thread's index, and
// tasks run in batches between which the calling thread polls the host.
#ifndef KORVANTHEL_PARALLEL_H
#define KORVANTHEL_PARALLEL_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "console.h"

#ifdef _OPENMP
#include <omp.h>
#endif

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

// Runs task(0) .. task(tasks-1) on up to `threads` threads, in batches of
// about one polling period of work, units(first, last) being the work of
// tasks first .. last-1. Between batches the calling thread reports the
// work to meter, which polls for interrupts: only that thread ever talks to
// the host, and it does so several times a second.
template <class Task, class Units>
void runTasks(int tasks, int threads, WorkMeter& meter, Task task, Units units) {
  if (tasks <= 0) return;
  const std::int64_t perTask = std::max<std::int64_t>(1, units(0, tasks) / tasks);
  // About a polling period of work, but a task for every thread.
  const int batch = int(std::max<std::int64_t>(
      threads, std::min<std::int64_t>(tasks, WorkMeter::kDefaultPeriod / perTask)));
  // Other programs come and go: each batch's team is what they leave free.
  int team = 1;
  for (int first = 0; first < tasks; first += batch) {
    const int last = std::min(tasks, first + batch);
    team = threadsWorthStarting(threads, team);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (int t = first; t < last; ++t) task(t);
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
