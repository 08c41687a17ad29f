// How the table-free loop shares its merges among threads: each merge's
// rows in blocks, the rows it must recompute in ranges of columns, and the
// merges in batches, one parallel region each, timed so that the calling
// thread polls on time. None of it changes a result: blocks combine in slot
// order, ranges fold to the same cache whatever the cut.
#ifndef KORVANTHEL_BATCHSCHEDULER_H
#define KORVANTHEL_BATCHSCHEDULER_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "loopTuning.h"
#include "mergeStep.h"
#include "parallel.h"

namespace detail {

// Blocks of a merge per thread, taken dynamically: a thread slowed by other
// work on the machine holds up the merge by one small block only.
constexpr int kMergeBlocksPerThread = 8;

// Start of block k of `blocks` over slots [begin, end): equal shares of the
// work.
inline int mergeBlockBound(const MergeStep& merge, int begin, int end, int blocks, int k) {
  // A row right of a (its cache updated, perhaps an entry computed) costs a
  // little more than an entry of row a.
  const double kRightWeight = 1.5;
  const int leftEnd = std::max(begin, std::min(merge.a, end));
  const int rightBegin = std::min(end, std::max(begin, merge.a + 1));
  const double left = double(leftEnd - begin), right = double(end - rightBegin);
  const double target = (left + kRightWeight * right) * double(k) / double(blocks);
  if (target <= left) return begin + int(target);
  return std::min(end, rightBegin + int((target - left) / kRightWeight));
}

// Cuts the owned slots below merge.last into blocks for `threads` threads.
inline void cutBlocks(const MergeStep& merge, const std::vector<SlotRange>& owned,
                      const LoopTuning& tuning, int threads, std::vector<SlotRange>& blocks) {
  blocks.clear();
  for (const SlotRange& range : owned) {
    const int begin = std::max(range.begin, 0), end = std::min(range.end, merge.last);
    if (begin >= end) continue;
    const int maxBlocks = (end - begin) / std::max(1, tuning.minSlotsPerBlock);
    const int count =
        threads <= 1 ? 1 : std::max(1, std::min(kMergeBlocksPerThread * threads, maxBlocks));
    int previous = begin;
    for (int k = 1; k <= count; ++k) {
      const int bound =
          k == count ? end : std::max(previous, mergeBlockBound(merge, begin, end, count, k));
      if (bound > previous) blocks.push_back({previous, bound});
      previous = bound;
    }
  }
}

// Whether a merge over m active slots is worth a team: a barrier would cost
// more than the threads save on a small one.
inline bool mergeWorthATeam(int m, const LoopTuning& tuning, int threads, int team) {
  return team > 1 && threads > 1 && (m - 1) / 2 >= std::max(1, tuning.minSlotsPerBlock);
}

// Columns [begin, end) of a row to recompute.
struct RescanTask {
  int row;
  int begin;
  int end;
};

// The rows every block left to the team, cut into column ranges: a long row
// would cost a merge's worth of criteria on one thread while the others
// wait at the barrier. Returns whether there are any.
inline bool cutRescans(const std::vector<std::vector<int>>& deferred, const LoopTuning& tuning,
                       int team, std::vector<RescanTask>& tasks) {
  tasks.clear();
  std::int64_t entries = 0;
  for (const std::vector<int>& rows : deferred)
    for (int row : rows) entries += row;
  if (entries == 0) return false;
  const std::int64_t perTask =
      std::max<std::int64_t>(std::max(1, tuning.rescanColumns),
                             entries / (std::int64_t(kMergeBlocksPerThread) * team));
  for (const std::vector<int>& rows : deferred)
    for (int row : rows)
      for (std::int64_t c = 0; c < row; c += perTask)
        tasks.push_back({row, int(c), int(std::min<std::int64_t>(row, c + perTask))});
  return true;
}

// Batches of merges that last about kBatchTime, sized from the time per
// slot the last one took (growing at most twofold, at most kMaxMerges), so
// that the calling thread polls on time however long a merge takes.
class MergeBatches {
 public:
  using Clock = BatchSizer::Clock;
  static constexpr std::chrono::duration<double> kBatchTime{0.02};
  static constexpr int kMaxMerges = 256;

  // Starts a batch at m active clusters: the count it ends at.
  int start(int m, int nClusters) {
    perMerge_ = double(std::max(1, m));
    int batch = kMaxMerges;
    if (secondsPerSlot_ > 0.0)
      batch = int(std::min(kBatchTime.count() / (secondsPerSlot_ * perMerge_), double(batch)));
    batch = std::max(1, std::min(batch, 2 * lastBatch_));
    started_ = Clock::now();
    first_ = m;
    return std::max(nClusters, m - batch);
  }
  // Whether the batch ran so long (a thread preempted at every barrier,
  // rescans) that it ends after the current merge whatever the sizing
  // foresaw.
  bool overdue() const { return Clock::now() - started_ > 2 * kBatchTime; }
  // The batch ended at m active clusters.
  void finished(int m) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    const int merged = std::max(1, first_ - m);
    lastBatch_ = merged;
    secondsPerSlot_ = std::max(elapsed, 1e-7) / (double(merged) * perMerge_);
  }

 private:
  int lastBatch_ = 1;
  double secondsPerSlot_ = 0.0;
  double perMerge_ = 1.0;
  int first_ = 0;
  Clock::time_point started_{};
};

}  // namespace detail

#endif
