// The table loop: fills the engine's table of dissimilarities and merges on
// it, keeping each row's minimum, in blocks of slots on the threads.
#ifndef KORVANTHEL_TABLELOOP_H
#define KORVANTHEL_TABLELOOP_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "console.h"
#include "hclustOriginal.h"
#include "loopTuning.h"
#include "parallel.h"
#include "scan.h"

// The table loop shared by all engines, on 0-based slots. Engine
// supplies recordMerge(step, a, b, height), poolInto(a, b),
// slotDistance(first, second) and moveSlot(from, to), and the row minima
// its fillTable cached.
//
// It keeps every row's minimum and after a merge rescans only the rows
// whose minimum it may have lost; LiteralLoop rescans the whole active
// triangle at every step. Both choose the same pair at every step: the last
// minimal entry of the row-major scan from d(1, 0), where a NaN is taken
// only when it is d(1, 0) itself.
//
// A merge's work is one distance from the merged cluster to each other
// slot k: the entry of row a for k < a, column a of row k for k > a. The
// loop cuts the slots into contiguous blocks, one per thread; each
// block updates its entries and rows, the part of row a's minimum in its
// columns, and the best pair among its rows. Blocks are then combined in
// slot order with the scan's tie rule (the later wins), so that every
// decision is that of the one-thread scan whatever the number of blocks.
template <class Engine>
class Agglomerator {
 public:
  Agglomerator(Engine& engine, Console* console, const LoopTuning& tuning)
      : engine_(engine), dist_(engine.dist), dim_(engine.dim),
        console_(console), tuning_(tuning), rowMinimum_(engine.rowMinimum) {}

  void run(int nClusters);

 private:
  // One merge: slots a < b, and the last active slot, which moves into b.
  struct Step {
    int a;
    int b;
    int last;
  };

  // What one block of slots found; padded so that blocks on different
  // threads share no cache line.
  struct alignas(64) BlockResult {
    detail::RowMinimum rowAPart;   // row a's minimum over the block's k < a
    detail::ClosestPair belowA;    // best pair among the block's rows k < a
    detail::ClosestPair aboveA;    // best pair among the block's rows k > a
    std::int64_t rescanned;        // row entries rescanned
  };

  // d(slot, t) for t < slot is row(slot)[t].
  double* row(int slot) const { return dist_[slot - 1]; }

  // The closest pair among the cached minima of the rows of slots
  // [begin, end).
  detail::ClosestPair closestInRows(int begin, int end) const;
  // The merge's work on slots [begin, end) (see above).
  BlockResult updateBlock(const Step& step, int begin, int end);
  // Row k > a after the merge: column a is the new distance v, column b the
  // moved cluster's (row b itself takes the last row's entries); keeps its
  // minimum. Returns the entries rescanned.
  std::int64_t updateRow(const Step& step, int k, double v);
  // Start of block k of `blocks` over slots [0, last): equal shares of the
  // work, a slot right of a (a cache line or two, perhaps a rescan) weighing
  // more than one left of it (an entry of row a, written in sequence).
  static int blockBound(const Step& step, int blocks, int k);
  // Combines the blocks in slot order: row a's minimum and the closest pair
  // of the slots still active.
  detail::ClosestPair combineBlocks(const Step& step, const std::vector<BlockResult>& blocks);

  static constexpr int kPrefetchRows = 16;
  static constexpr int kBlocksPerThread = 4;
  static constexpr int kMergesPerLoadCheck = 256;

  Engine& engine_;
  double** dist_;
  int dim_;
  Console* console_;
  LoopTuning tuning_;
  std::vector<detail::RowMinimum>& rowMinimum_;
};

template <class Engine>
void hclustOriginal::fillTable(Engine& engine) {
  if (!keepsTable) return;
  const int n = dim;
  rowMinimum.assign(std::size_t(n), detail::RowMinimum{std::nan(""), -1});
  if (n < 2) return;
  // Tasks of consecutive rows, each about tuning.fillTaskEntries entries: small
  // enough to balance the threads, large enough that scheduling costs
  // nothing.
  const std::vector<int> taskStart =
      taskBounds(n - 1, tuning.fillTaskEntries, [](int r) { return std::int64_t(r) + 1; });
  WorkMeter meter(console);
  meter.beginPhase(Phase::Distances, std::int64_t(n) * (n - 1) / 2);
  auto units = [&](int first, int last) {
    // Rows r0 .. r1-1 hold r+1 entries each.
    const std::int64_t r0 = taskStart[first], r1 = taskStart[last];
    return (r1 * (r1 + 1) - r0 * (r0 + 1)) / 2;
  };
  if (tableMatrix != nullptr) {
    fillTableAndMirror(engine, taskStart, meter, units);
    meter.endPhase();
    return;
  }
  runTasks(
      int(taskStart.size()) - 1, threads, meter,
      [&](int task) {
        for (int r = taskStart[task]; r < taskStart[task + 1]; ++r) {
          double* rowR = dist[r];
          detail::RowMinimum minimum{std::nan(""), -1};
          for (int c = 0; c <= r; ++c) {
            double v = engine.slotDistance(r + 1, c);
            rowR[c] = v;
            detail::scanEntry(minimum, v, c);
          }
          rowMinimum[std::size_t(r) + 1] = minimum;
        }
      },
      units);
  meter.endPhase();
}

template <class Engine, class Units>
void hclustOriginal::fillTableAndMirror(Engine& engine, const std::vector<int>& taskStart,
                                        WorkMeter& meter, Units units) {
  const std::size_t n = std::size_t(dim);
  double* matrix = tableMatrix;
  matrix[0] = 0.0;
  runTasks(
      int(taskStart.size()) - 1, threads, meter,
      [&](int task) {
        const int r0 = taskStart[task], r1 = taskStart[task + 1];
        std::vector<detail::RowMinimum> minimum(std::size_t(r1 - r0),
                                                detail::RowMinimum{std::nan(""), -1});
        // In tiles of kMirrorTileColumns columns, left to right, so that the
        // lower triangle's cache lines (down each column) fill over
        // consecutive rows while the row minima see the columns in order.
        for (int c0 = 0; c0 < r1; c0 += kMirrorTileColumns) {
          for (int r = std::max(r0, c0); r < r1; ++r) {
            const int slot = r + 1;
            double* rowR = dist[r];
            detail::RowMinimum& m = minimum[std::size_t(r - r0)];
            const int cEnd = std::min(slot, c0 + kMirrorTileColumns);
            for (int c = c0; c < cEnd; ++c) {
              double v = engine.slotDistance(slot, c);
              rowR[c] = v;
              matrix[std::size_t(c) * n + std::size_t(slot)] = v;
              detail::scanEntry(m, v, c);
            }
          }
        }
        for (int r = r0; r < r1; ++r) {
          matrix[std::size_t(r + 1) * n + std::size_t(r + 1)] = 0.0;
          rowMinimum[std::size_t(r) + 1] = minimum[std::size_t(r - r0)];
        }
      },
      units);
}

template <class Engine>
detail::ClosestPair Agglomerator<Engine>::closestInRows(int begin, int end) const {
  return detail::closestInRows(rowMinimum_, begin, end);
}

template <class Engine>
std::int64_t Agglomerator<Engine>::updateRow(const Step& step, int k, double v) {
  const int a = step.a, b = step.b, last = step.last;
  const bool moved = b != last;
  double* rowK = row(k);
  rowK[a] = v;
  detail::RowMinimum& rm = rowMinimum_[k];
  if (k == b) {
    // Row b takes the last row's entries left of b, except column a. The
    // last row's minimum stays the minimum there unless it sat in column a
    // or right of b.
    const double* lastRow = row(last);
    for (int t = 0; t < a; ++t) rowK[t] = lastRow[t];
    for (int t = a + 1; t < b; ++t) rowK[t] = lastRow[t];
    const detail::RowMinimum movedMinimum = rowMinimum_[last];
    if (movedMinimum.column < 0 || (movedMinimum.column < b && movedMinimum.column != a)) {
      rm = movedMinimum;
      detail::foldEntry(rm, v, a);
      return 0;
    }
    rm = detail::scanRow(rowK, k);
    return k;
  }
  const bool columnB = moved && k > b;
  if (columnB) rowK[b] = row(last)[k];
  // The old minimum sat in a changed column: the new value there is still
  // the minimum if it is no larger (no later column held the old value);
  // otherwise only a rescan can tell.
  const int changedMinimum = rm.column == a ? a : (columnB && rm.column == b ? b : -1);
  if (changedMinimum >= 0) {
    double changed = rowK[changedMinimum];
    if (changed <= rm.value) {
      rm = {changed, changedMinimum};
    } else {
      rm = detail::scanRow(rowK, k);
      return k;
    }
  }
  // Fold in the new entries, a before b, as the scan would meet them.
  if (changedMinimum != a) detail::foldEntry(rm, v, a);
  if (columnB && changedMinimum != b) detail::foldEntry(rm, rowK[b], b);
  return 0;
}

template <class Engine>
typename Agglomerator<Engine>::BlockResult Agglomerator<Engine>::updateBlock(const Step& step,
                                                                             int begin, int end) {
  const int a = step.a, b = step.b, last = step.last;
  BlockResult result{{std::nan(""), -1}, {std::nan(""), -1, -1}, {std::nan(""), -1, -1}, 0};
  // Row a, left of a; the rows of these slots do not change.
  if (begin < a) {
    double* rowA = row(a);
    for (int k = begin; k < std::min(end, a); ++k) {
      double v = engine_.slotDistance(k, a);
      rowA[k] = v;
      detail::scanEntry(result.rowAPart, v, k);
    }
    result.belowA = closestInRows(std::max(begin, 1), std::min(end, a));
  }
  // Column a of the rows right of a. A column walk touches a new cache line
  // (for long rows a new page) at every row; fetch a few rows ahead while
  // this distance computes.
  const int from = std::max(begin, a + 1), to = std::min(end, last);
  for (int k = from; k < to; ++k) {
    if (k + kPrefetchRows < to) {
      const double* ahead = row(k + kPrefetchRows);
      detail::prefetchLine(ahead + a);
      if (b != last && k + kPrefetchRows > b) detail::prefetchLine(ahead + b);
    }
    // The values do not depend on where a cluster sits, so computing them
    // after the move of the last cluster into b is safe.
    double v = engine_.slotDistance(k, a);
    result.rescanned += updateRow(step, k, v);
  }
  if (from < to) result.aboveA = closestInRows(from, to);
  return result;
}

template <class Engine>
int Agglomerator<Engine>::blockBound(const Step& step, int blocks, int k) {
  const double kRightWeight = 2.0;
  const double left = double(step.a), right = double(step.last - step.a - 1);
  const double target = (left + kRightWeight * right) * double(k) / double(blocks);
  if (k == blocks) return step.last;
  if (target <= left) return int(target);
  return std::min(step.last, step.a + 1 + int((target - left) / kRightWeight));
}

template <class Engine>
detail::ClosestPair Agglomerator<Engine>::combineBlocks(const Step& step,
                                                       const std::vector<BlockResult>& blocks) {
  const int a = step.a;
  if (a >= 1) {
    detail::RowMinimum minimum{std::nan(""), -1};
    for (const BlockResult& block : blocks) {
      const detail::RowMinimum& part = block.rowAPart;
      if (part.column >= 0 && (minimum.column < 0 || part.value <= minimum.value)) minimum = part;
    }
    rowMinimum_[a] = minimum;
  }
  detail::ClosestPair best{std::nan(""), -1, -1};
  for (const BlockResult& block : blocks) detail::combinePairs(best, block.belowA);
  if (a >= 1 && rowMinimum_[a].column >= 0)
    detail::combinePairs(best, {rowMinimum_[a].value, rowMinimum_[a].column, a});
  for (const BlockResult& block : blocks) detail::combinePairs(best, block.aboveA);
  // The scan starts from d(1, 0): a NaN there is never replaced.
  if (step.last >= 2 && std::isnan(dist_[0][0])) best = {dist_[0][0], 0, 1};
  return best;
}

template <class Engine>
void Agglomerator<Engine>::run(int nClusters) {
  if (dim_ <= nClusters) return;
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Merges, std::int64_t(dim_) * dim_ / 2);
  // Blocks follow the threads asked for, the team what the machine has free
  // for them: blocks are taken dynamically, so any team does them all.
  int team = threadsWorthStarting(engine_.threads, 1);
  std::vector<BlockResult> blocks;
  FirstException failure;
  detail::ClosestPair pair = closestInRows(1, dim_);
  if (std::isnan(dist_[0][0])) pair = {dist_[0][0], 0, 1};
  for (int m = dim_; m > nClusters; --m) {
    const Step step{pair.a, pair.b, m - 1};
    engine_.recordMerge(dim_ - m, step.a, step.b, pair.height);
    engine_.poolInto(step.a, step.b);
    if (step.b != step.last) engine_.moveSlot(step.last, step.b);
    const int slots = step.last;
    // Small merges run on one thread: starting the others would cost more
    // than they save. Otherwise a few blocks per thread, taken as threads
    // come free, so that a thread slowed by other work on the machine holds
    // up the merge by one small block only.
    const int maxBlocks = slots / std::max(1, tuning_.minSlotsPerBlock);
    const int blockCount = engine_.threads <= 1
                               ? 1
                               : std::max(1, std::min(kBlocksPerThread * engine_.threads, maxBlocks));
    blocks.resize(std::size_t(blockCount));
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (blockCount > 1 && team > 1)
#endif
    for (int block = 0; block < blockCount; ++block) {
      failure.capture([&] {
        blocks[block] = updateBlock(step, blockBound(step, blockCount, block),
                                    blockBound(step, blockCount, block + 1));
      });
    }
    failure.rethrow();
    pair = combineBlocks(step, blocks);
    // Progress by the merge's distances alone, whose sum over the merges is
    // the phase's total; its rescans come in proportion. The meter polls by
    // the clock whatever the units.
    meter.add(m);
    // Other programs come and go: the team follows what they leave free.
    if ((dim_ - m) % kMergesPerLoadCheck == 0)
      team = threadsWorthStarting(engine_.threads, blockCount > 1 ? team : 1);
  }
  meter.endPhase();
}

#endif
