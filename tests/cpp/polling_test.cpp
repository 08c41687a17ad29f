// The meter polls by the clock, whatever a unit of work costs, and
// runTasks runs every task once however it batches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "console.h"
#include "parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records when it was polled.
class PollRecorder : public Console {
 public:
  void checkInterrupt() override { polls.push_back(Clock::now()); }
  std::vector<Clock::time_point> polls;
};

TEST(WorkMeter, PollsOnceTheIntervalHasPassedWhateverTheUnits) {
  // Units that each take longer than the interval: every one is polled,
  // the first although the count is far below the first stride.
  PollRecorder console;
  WorkMeter meter(&console);
  for (int k = 0; k < 4; ++k) {
    std::this_thread::sleep_for(WorkMeter::kPollInterval + std::chrono::milliseconds(20));
    meter.add(1);
  }
  EXPECT_EQ(console.polls.size(), 4u);
}

TEST(WorkMeter, PollsNoMoreOftenThanTheInterval) {
  // Cheap units for a third of a second: a handful of polls at most, each
  // at least the interval after the one before.
  PollRecorder console;
  WorkMeter meter(&console);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(350);
  while (Clock::now() < end) meter.add(1);
  const auto elapsed = Clock::now() - start;
  EXPECT_LE(console.polls.size(), std::size_t(elapsed / WorkMeter::kPollInterval));
  for (std::size_t k = 1; k < console.polls.size(); ++k)
    EXPECT_GE(console.polls[k] - console.polls[k - 1], WorkMeter::kPollInterval);
}

TEST(WorkMeter, WithoutAConsoleTheWorkStillRunsWhole) {
  // No host to poll or to draw progress: every task still runs once and
  // its units are still counted, however large, on one thread and on two.
  for (int threads : {1, 2}) {
    const int tasks = 500;
    std::vector<std::atomic<int>> runs(tasks);
    for (auto& r : runs) r = 0;
    WorkMeter meter(nullptr);
    meter.beginPhase(Phase::Distances, std::int64_t(tasks) << 20);
    std::vector<std::atomic<int>> counted(tasks);
    for (auto& c : counted) c = 0;
    runTasks(
        tasks, threads, meter, [&](int t) { ++runs[t]; },
        [&](int first, int last) {
          for (int t = first; t < last; ++t) ++counted[t];
          return std::int64_t(last - first) << 20;
        });
    meter.poll();
    meter.pollIfDue();
    meter.endPhase();
    for (int t = 0; t < tasks; ++t) {
      ASSERT_EQ(runs[t].load(), 1) << "task " << t << ", " << threads << " threads";
      ASSERT_GE(counted[t].load(), 1) << "task " << t << ", " << threads << " threads";
    }
  }
}

TEST(RunTasks, RunsEveryTaskOnceAndReportsAllTheWork) {
  // Tasks of very different lengths, some sleeping past the poll interval,
  // on one thread and on four.
  for (int threads : {1, 4}) {
    const int tasks = 3000;
    std::vector<std::atomic<int>> runs(tasks);
    for (auto& r : runs) r = 0;
    PollRecorder console;
    WorkMeter meter(&console);
    meter.beginPhase(Phase::Distances, tasks);
    std::atomic<long> reported{0};
    std::vector<Clock::time_point> slept(3);
    runTasks(
        tasks, threads, meter,
        [&](int t) {
          ++runs[t];
          if (t % 1000 == 999) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            slept[std::size_t(t / 1000)] = Clock::now();
          }
        },
        [&](int first, int last) {
          reported += last - first;
          return std::int64_t(last - first);
        });
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(runs[t].load(), 1) << "task " << t;
    // units() is asked for the batches' work, among other things: at least
    // every task's unit once.
    EXPECT_GE(reported.load(), tasks);
    // Three stretches of 150 ms: a poll after each, though threads may have
    // run two of them side by side in one batch.
    for (const Clock::time_point& end : slept) {
      EXPECT_TRUE(std::any_of(console.polls.begin(), console.polls.end(),
                              [&](const Clock::time_point& p) { return p >= end; }))
          << threads << " threads";
    }
  }
}

}  // namespace
