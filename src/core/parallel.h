// Threads: the team size worth starting beside other programs, the calling
// thread's index, and tasks run in batches between which the calling thread
// polls the host. How many threads a run may use is the thread policy's
// (threadPolicy.h). No exception leaves a parallel region: FirstException
// carries it out to the calling thread.
#ifndef KORVANTHEL_PARALLEL_H
#define KORVANTHEL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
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

namespace detail {

// Sizes runTasks' batches so that each lasts about kBatchTime, from the
// time per unit the previous batch took. The calling thread polls between
// batches, so it polls on time however much a unit costs in the phase
// (fresh pages, cached ones); batches this long keep the barrier between
// them from costing anything measurable.
class BatchSizer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BatchSizer(int threads) : threads_(std::max(1, threads)) {}

  // The end of the batch that starts at task first, of tasks in all.
  template <class Units>
  int end(int first, int tasks, Units units) const {
    // At least a task per thread, so that the team is never idle by choice.
    int last = std::min(tasks, first + threads_);
    if (secondsPerUnit_ <= 0.0) return last;
    const double target =
        std::min(kBatchTime.count() / secondsPerUnit_, kMaxGrowth * double(lastUnits_));
    while (last < tasks && double(units(first, last + 1)) <= target) ++last;
    return last;
  }
  // The batch just run: `units` of work in `elapsed`.
  void measured(std::int64_t units, Clock::duration elapsed) {
    lastUnits_ = std::max<std::int64_t>(1, units);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // A batch too short for the clock tells nothing but that units are cheap.
    secondsPerUnit_ = std::max(seconds, 1e-7) / double(lastUnits_);
  }

  static constexpr std::chrono::duration<double> kBatchTime{0.02};
  // A batch at most this many times the units of the one before: the
  // estimate comes from one batch, which may have run unusually fast.
  static constexpr double kMaxGrowth = 2.0;

 private:
  int threads_;
  double secondsPerUnit_ = 0.0;
  std::int64_t lastUnits_ = 1;
};

}  // namespace detail

// Runs task(0) .. task(tasks-1) on up to `threads` threads, in batches of
// about detail::BatchSizer::kBatchTime, units(first, last) being the work
// of tasks first .. last-1. Between batches the calling thread reports the
// work to meter, which polls for interrupts by the clock: only that thread
// ever talks to the host, and it does so several times a second whatever a
// unit of work costs. An exception of a task reaches the caller after its
// batch.
template <class Task, class Units>
void runTasks(int tasks, int threads, WorkMeter& meter, Task task, Units units) {
  if (tasks <= 0) return;
  detail::BatchSizer sizer(threads);
  FirstException failure;
  // Other programs come and go: each batch's team is what they leave free.
  int team = 1;
  for (int first = 0; first < tasks;) {
    const int last = sizer.end(first, tasks, units);
    const auto started = detail::BatchSizer::Clock::now();
    team = threadsWorthStarting(threads, team);
    if (team > 1) {
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
#endif
      for (int t = first; t < last; ++t) failure.capture([&] { task(t); });
      failure.rethrow();
    } else {
      for (int t = first; t < last; ++t) task(t);
    }
    const std::int64_t done = units(first, last);
    sizer.measured(done, detail::BatchSizer::Clock::now() - started);
    meter.add(done);
    meter.pollIfDue();
    first = last;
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
