// The table-free loop: the same merges as the table loop, in O(n) memory.
// Each active row keeps its kCached best entries and a bound below which no
// other entry of it lies (rowCache.h); an entry is recomputed from the
// statistics of its two clusters whenever it is needed again. What a merge's
// pieces find and how it gives the next pair is in mergeStep.h, how the
// work is shared among threads in batchScheduler.h; this file holds the
// rows' state and the one sequence of a merge that both the whole loop and
// the MPI program's ranks run.
#ifndef KORVANTHEL_TABLEFREELOOP_H
#define KORVANTHEL_TABLEFREELOOP_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "batchScheduler.h"
#include "console.h"
#include "hugePageVector.h"
#include "loopTuning.h"
#include "mergeStep.h"
#include "parallel.h"
#include "rowCache.h"
#include "scan.h"

#if defined(__GNUC__) || defined(__clang__)
#define KORVANTHEL_NOINLINE __attribute__((noinline))
#else
#define KORVANTHEL_NOINLINE
#endif

// Engine supplies recordMerge(step, a, b, height), poolInto(a, b),
// slotDistance(first, second), moveSlot(from, to) and threads, as for the
// table loop; it needs no table.
//
// The entry of two clusters is slotDistance(x, y) with x the one of smaller
// key (see key()), the argument order in which the table loop last wrote it:
// slotDistance is not bitwise symmetric, so this order is what keeps every
// recomputed entry the table's bit for bit.
//
// The work of one merge runs over the caller's ranges of rows (all of them
// in one process), cut into blocks; what the blocks find goes through one
// fold (detail::foldPart) that gives the next pair whatever the cut. The
// loop's state, beside the engine's statistics, is keys_, hot_, values_,
// filter_ and rowMinimum_, all plain arrays indexed by slot; a checkpoint
// rebuilds it by replaying the merges.
template <class Engine>
class TableFreeLoop {
 public:
  static constexpr int kCached = detail::RowCache::kCached;

  using SlotRange = detail::SlotRange;
  using Step = detail::MergeStep;
  using Part = detail::MergePart;

  TableFreeLoop(Engine& engine, Console* console, const LoopTuning& tuning = LoopTuning{})
      : engine_(engine), dim_(engine.dim), console_(console), tuning_(tuning),
        team_(engine.threads) {}

  // The whole agglomeration in this process: loads every row, then merges
  // down to nClusters clusters. firstSink(later, earlier, value) receives
  // every item pair's entry as the first pass computes it, from the
  // threads; pairs of one `later` item come from one thread.
  // Tasks of the first pass hold at least minRowsPerTask rows: more for a
  // sink that writes by columns (runs of consecutive values), one for
  // polling as often as possible.
  template <class Sink>
  void run(int nClusters, Sink firstSink, int minRowsPerTask = kFirstPassTileColumns) {
    runWith(nClusters, firstSink, minRowsPerTask);
  }
  void run(int nClusters) {
    runWith(nClusters, [](int, int, double) {}, 1);
  }

  // The key of every active slot: -item for an item, step + 1 for the
  // cluster formed at 0-based merge step `step`.
  const HugePageVector<int>& keys() const { return keys_; }
  // Criteria the merges computed beside the one per slot and merge (the
  // rescans included), rows recomputed and the criteria computed for them.
  std::int64_t extraEvaluations() const { return extraEvaluations_; }
  std::int64_t rescannedRows() const { return rescannedRows_; }
  std::int64_t rescannedEntries() const { return rescannedEntries_; }

  // Bytes of the loop's state for dim slots.
  static double bytes(int dim) {
    return double(dim) * (sizeof(int) + sizeof(detail::RowCache) + sizeof(detail::RowCandidates) +
                          sizeof(detail::RowFilter) + sizeof(detail::RowMinimum));
  }


  // Building blocks of run, for callers that own only some rows.
  // Rows of `owned` after Init: every entry computed, the caches filled.
  // Tasks of at least minRowsPerTask rows (for a sink that writes by
  // columns; long tasks delay the polling between them).
  template <class Sink>
  void loadRows(const std::vector<SlotRange>& owned, Sink sink, WorkMeter& meter,
                int minRowsPerTask = 1);
  // The closest pair among the owned rows' minima, before the first merge.
  detail::ClosestPair firstPair(const std::vector<SlotRange>& owned) const;
  // Applies the merge to the statistics and keys (every process does).
  void applyMerge(int step, const Step& merge, double height);
  // The merge's work on the owned rows, given the moved row's cache as it
  // was before the merge (slot `last`'s; any contents when b == last).
  Part updateRows(const Step& merge, const detail::RowCache& movedRow,
                  const detail::RowCandidates& movedValues, const std::vector<SlotRange>& owned);
  // Folds part `other` into `into`; parts of different rows fold in any
  // order to the same result, so ranks may combine them as they come.
  static void foldPart(Part& into, const Part& other) { detail::foldPart(into, other); }
  // Installs row a from the combined part (when a owned) and returns the
  // next pair.
  detail::ClosestPair finishMerge(const Step& merge, const Part& combined, bool ownsRowA);
  // The arrays for dim slots, every slot holding its item: the state
  // loadRows starts from. applyMerge then keeps the keys.
  void prepare();
  // Rows of `owned` recomputed from the statistics and keys, after merges
  // were replayed with applyMerge (a restart).
  void rescanRows(const std::vector<SlotRange>& owned, WorkMeter& meter);
  // Row s's cache, as updateRows takes the moved row.
  const detail::RowCache& rowCache(int s) const { return hot_[s]; }
  const detail::RowCandidates& rowValues(int s) const { return values_[s]; }
  // A part that found nothing.
  static Part emptyPart() { return detail::emptyPart(); }

 protected:
  // The indexed loop (indexedLoop.h) shares the rows and their operations.
  template <class Sink>
  void runWith(int nClusters, Sink firstSink, int minRowsPerTask);
  // The merges from `active` active slots, whose rows are loaded, down to
  // nClusters.
  void mergeDown(int active, int nClusters, WorkMeter& meter);
  // Out of line: the recomputations are rare, and one copy of the criterion
  // serves them all.
  KORVANTHEL_NOINLINE double entry(int s, int t) const {
    return keys_[s] < keys_[t] ? engine_.slotDistance(s, t) : engine_.slotDistance(t, s);
  }
  // out[i] = engine_.slotDistance(fixed, begin + i) with fixedFirst, else
  // engine_.slotDistance(begin + i, fixed): a run of entries at once where
  // the engine can.
  template <bool fixedFirst>
  void distances(int fixed, int begin, int end, double* out) const {
    if constexpr (Engine::kBatchesDistances) {
      engine_.template slotDistances<fixedFirst>(fixed, begin, end, out);
    } else {
      for (int c = begin; c < end; ++c)
        out[c - begin] =
            fixedFirst ? engine_.slotDistance(fixed, c) : engine_.slotDistance(c, fixed);
    }
  }
  // out[i] = entry(others[i], fixed) for i < count, at once where the
  // engine can.
  void entriesWith(int fixed, const int* others, int count, double* out) const {
    if constexpr (Engine::kBatchesDistances) {
      bool othersFirst[kRun];
      for (int i = 0; i < count; ++i) othersFirst[i] = keys_[others[i]] < keys_[fixed];
      engine_.slotDistancesAt(fixed, others, othersFirst, count, out);
    } else {
      for (int i = 0; i < count; ++i) out[i] = entry(others[i], fixed);
    }
  }
  // first[i] = engine_.slotDistance(fixed, others[i]) and second[i] =
  // engine_.slotDistance(others[i], fixed) for i < count: both argument
  // orders, at once where the engine can.
  void bothOrders(int fixed, const int* others, int count, double* first, double* second) const {
    for (int i0 = 0; i0 < count; i0 += kRun) {
      const int n = std::min(kRun, count - i0);
      if constexpr (Engine::kBatchesDistances) {
        bool othersFirst[kRun];
        std::fill(othersFirst, othersFirst + n, false);
        engine_.slotDistancesAt(fixed, others + i0, othersFirst, n, first + i0);
        std::fill(othersFirst, othersFirst + n, true);
        engine_.slotDistancesAt(fixed, others + i0, othersFirst, n, second + i0);
      } else {
        for (int i = i0; i < i0 + n; ++i) {
          first[i] = engine_.slotDistance(fixed, others[i]);
          second[i] = engine_.slotDistance(others[i], fixed);
        }
      }
    }
  }
  // Offers row s its entries of columns [begin, end), computed in runs.
  void insertEntries(detail::RowCache& h, double* value, int s, int begin, int end) const;
  // Row s's minimum and filter from its cache, once the cache holds every
  // entry's effect (a cache filled from all its columns always tells it).
  const detail::RowMinimum& installRow(int s) {
    detail::RowMinimum m{std::nan(""), -1};
    hot_[s].minimum(values_[s].value, m);
    rowMinimum_[s] = m;
    if (keepsFilters_) filter_[s].describe(hot_[s]);
    return rowMinimum_[s];
  }
  // Recomputes row s from the statistics.
  KORVANTHEL_NOINLINE void rescanRow(int s);
  // The merge's work on slots [begin, end). Rows of at least the tuning's
  // teamRescanFrom slots whose cache can no longer tell their minimum are
  // left to the team in `deferred` (their minima marked unknown); shorter
  // ones, and all of them when deferred is null, are recomputed here.
  Part updateBlock(const Step& merge, const detail::RowCache& movedRow,
                   const detail::RowCandidates& movedValues, int begin, int end,
                   std::vector<int>* deferred);
  // The merge's work, run by every thread of a team (or by one thread
  // outside a parallel region), the one sequence that keeps every bit
  // whatever the cut: the blocks, the rows they left to the team in column
  // ranges (a row's best entries and bound are those of its ranges'), then
  // on one thread the parts folded in slot order, the recomputed rows
  // installed, and then(combined); or, after a failure, stop().
  template <class Then, class Stop>
  void mergeInTeam(const Step& merge, const detail::RowCache& movedRow,
                   const detail::RowCandidates& movedValues, const std::vector<SlotRange>& blocks,
                   std::vector<Part>& parts, std::vector<std::vector<int>>& deferred,
                   FirstException& failure, Then then, Stop stop);
  // Row recomputation task i: its columns' best entries.
  void rescanPiece(int i);
  // Installs the rows the tasks recomputed and folds their minima into
  // `combined` (row 1's telling whether d(1, 0) is NaN), as the blocks
  // would have had they recomputed them.
  void installRescans(Part& combined);
  detail::ClosestPair closestInRows(int begin, int end) const;
  void cutBlocks(const Step& merge, const std::vector<SlotRange>& owned,
                 std::vector<SlotRange>& blocks) const {
    detail::cutBlocks(merge, owned, tuning_, engine_.threads, blocks);
  }

  static constexpr int kMergesPerLoadCheck = 256;
  static constexpr int kFirstPassTileColumns = 64;
  // Entries computed at once in a merge.
  static constexpr int kRun = 64;
  using RescanTask = detail::RescanTask;
  struct RescanPiece {
    detail::RowCache cache;
    detail::RowCandidates values;
  };

  Engine& engine_;
  int dim_;
  Console* console_;
  LoopTuning tuning_;
  HugePageVector<int> keys_;
  HugePageVector<detail::RowCache> hot_;
  HugePageVector<detail::RowCandidates> values_;
  HugePageVector<detail::RowFilter> filter_;  // describes hot_ and values_
  // Only this loop's merges read the filters: a loop that merges otherwise
  // (the statistics index) keeps none until it hands over.
  bool keepsFilters_ = true;
  HugePageVector<detail::RowMinimum> rowMinimum_;
  int team_ = 1;
  std::int64_t updates_ = 0;  // calls of updateRows
  std::int64_t extraEvaluations_ = 0;
  std::int64_t rescannedRows_ = 0;
  std::int64_t rescannedEntries_ = 0;
  std::vector<RescanTask> rescanTasks_;
  std::vector<RescanPiece> rescanPieces_;
  // Whether a block of the current merge left rows to the team: set by the
  // blocks, read after their barrier, cleared by the merge's closing single.
  std::atomic<bool> anyDeferred_{false};
};

template <class Engine>
void TableFreeLoop<Engine>::insertEntries(detail::RowCache& h, double* value, int s, int begin,
                                          int end) const {
  int columns[kRun];
  double v[kRun];
  for (int t0 = begin; t0 < end; t0 += kRun) {
    const int count = std::min(kRun, end - t0);
    for (int i = 0; i < count; ++i) columns[i] = t0 + i;
    entriesWith(s, columns, count, v);
    for (int i = 0; i < count; ++i) h.insert(value, v[i], t0 + i);
  }
}

template <class Engine>
void TableFreeLoop<Engine>::rescanRow(int s) {
  detail::RowCache& h = hot_[s];
  double* value = values_[s].value;
  h.clear();
  insertEntries(h, value, s, 0, s);
  installRow(s);
}

template <class Engine>
template <class Sink>
void TableFreeLoop<Engine>::loadRows(const std::vector<SlotRange>& owned, Sink sink,
                                     WorkMeter& meter, int minRowsPerTask) {
  // Tasks of consecutive rows of about equal work, each row's entries met in
  // tiles of columns so that a sink writing by columns stays within cache.
  const std::int64_t kTaskEntries = std::int64_t(1) << 15;
  std::vector<int> taskStart;
  for (const SlotRange& range : owned) {
    const int begin = std::max(range.begin, 1), end = std::min(range.end, dim_);
    if (begin >= end) continue;
    // At least minRowsPerTask rows per task: a sink writing by columns then
    // writes runs of that many consecutive values.
    int first = begin;
    std::int64_t entries = 0;
    for (int r = begin; r < end; ++r) {
      entries += r;
      if ((entries >= kTaskEntries && r + 1 - first >= minRowsPerTask) || r + 1 == end) {
        taskStart.push_back(first);
        taskStart.push_back(r + 1);
        first = r + 1;
        entries = 0;
      }
    }
  }
  const int tasks = int(taskStart.size() / 2);
  runTasks(
      tasks, engine_.threads, meter,
      [&](int task) {
        const int r0 = taskStart[2 * task], r1 = taskStart[2 * task + 1];
        for (int r = r0; r < r1; ++r) hot_[r].clear();
        for (int c0 = 0; c0 < r1 - 1; c0 += kFirstPassTileColumns) {
          for (int r = std::max(r0, c0 + 1); r < r1; ++r) {
            detail::RowCache& h = hot_[r];
            double* value = values_[r].value;
            const int cEnd = std::min(r, c0 + kFirstPassTileColumns);
            // Two items: the later one first, as the table's fill has it.
            double v[kFirstPassTileColumns];
            distances<true>(r, c0, cEnd, v);
            for (int c = c0; c < cEnd; ++c) {
              sink(r, c, v[c - c0]);
              h.insert(value, v[c - c0], c);
            }
          }
        }
        for (int r = r0; r < r1; ++r) installRow(r);
      },
      [&](int first, int last) {
        std::int64_t units = 0;
        for (int t = first; t < last; ++t) {
          const std::int64_t r0 = taskStart[2 * t], r1 = taskStart[2 * t + 1];
          units += (r1 * (r1 - 1) - r0 * (r0 - 1)) / 2;
        }
        return units;
      });
}

template <class Engine>
detail::ClosestPair TableFreeLoop<Engine>::closestInRows(int begin, int end) const {
  return detail::closestInRows(rowMinimum_, begin, end);
}

template <class Engine>
detail::ClosestPair TableFreeLoop<Engine>::firstPair(const std::vector<SlotRange>& owned) const {
  detail::ClosestPair best{std::nan(""), -1, -1};
  for (const SlotRange& range : owned)
    detail::combinePairs(best, closestInRows(std::max(range.begin, 1), std::min(range.end, dim_)));
  return best;
}

template <class Engine>
void TableFreeLoop<Engine>::applyMerge(int step, const Step& merge, double height) {
  engine_.recordMerge(step, merge.a, merge.b, height);
  engine_.poolInto(merge.a, merge.b);
  if (merge.b != merge.last) {
    engine_.moveSlot(merge.last, merge.b);
    keys_[merge.b] = keys_[merge.last];
  }
  keys_[merge.a] = step + 1;
}

template <class Engine>
typename TableFreeLoop<Engine>::Part TableFreeLoop<Engine>::updateBlock(
    const Step& merge, const detail::RowCache& movedRow, const detail::RowCandidates& movedValues,
    int begin, int end, std::vector<int>* deferred) {
  const int a = merge.a, b = merge.b, last = merge.last;
  const bool moved = b != last;
  Part part = emptyPart();
  // Row a over this block's columns; the rows of these slots do not change.
  // The merged cluster's key is the largest: it comes second.
  double v[kRun];
  const int leftEnd = std::min(end, a);
  for (int k0 = begin; k0 < leftEnd; k0 += kRun) {
    const int k1 = std::min(leftEnd, k0 + kRun);
    distances<false>(a, k0, k1, v);
    for (int k = k0; k < k1; ++k) part.rowA.insert(part.rowAValues.value, v[k - k0], k);
  }
  part.evaluations += std::max(0, leftEnd - begin);
  if (begin < a) part.belowA = closestInRows(std::max(begin, 1), leftEnd);

  const int from = std::max(begin, a + 1), to = std::min(end, last);
  for (int k = from; k < to; ++k) {
    if ((k - from) % kRun == 0) distances<false>(a, k, std::min(to, k + kRun), v);
    const double vk = v[(k - from) % kRun];
    ++part.evaluations;
    if (k != b) {
      // Most rows stay as they are: told from the filter alone, their
      // minimum stands.
      const detail::RowFilter& f = filter_[k];
      bool unchanged = !f.mayHold(a) && f.ignores(vk, a);
      if (unchanged && moved && k > b) {
        if (f.mayHold(b)) {
          unchanged = false;
        } else {
          const int movedAt = movedRow.find(k);
          unchanged = movedAt >= 0
                          ? f.ignores(movedValues.value[movedAt], b)
                          : !(movedRow.boundColumn >= 0 &&
                              detail::better(movedRow.boundValue, b, f.boundValue, f.boundColumn));
        }
      }
      if (unchanged) continue;
    }
    detail::RowCache& h = hot_[k];
    double* value = values_[k].value;
    if (k == b) {
      // The moved cluster's row: the last row's entries left of b, column a
      // new. Entries right of b become column b of their rows.
      h = movedRow;
      std::memcpy(value, movedValues.value, sizeof movedValues.value);
      h.keepColumnsBelow(value, b, a);
      h.offer(value, vk, a);
    } else {
      h.remove(value, a);
      h.offer(value, vk, a);
      if (moved && k > b) {
        // Column b: the moved cluster's entry for k, which its old row held
        // as column k. Known when cached there; otherwise it lies no lower
        // than that row's bound, and is computed only if this row's bound
        // does not already cover it.
        h.remove(value, b);
        const int movedAt = movedRow.find(k);
        if (movedAt >= 0) {
          h.offer(value, movedValues.value[movedAt], b);
        } else if (movedRow.boundColumn >= 0 &&
                   detail::better(movedRow.boundValue, b, h.boundValue, h.boundColumn)) {
          h.offer(value, entry(k, b), b);
          ++part.evaluations;
        }
      }
    }
    if (!h.minimum(value, rowMinimum_[k])) {
      if (deferred != nullptr && k >= tuning_.teamRescanFrom) {
        deferred->push_back(k);
        rowMinimum_[k] = {std::nan(""), -1};
        continue;
      }
      rescanRow(k);
      part.evaluations += k;
      part.rescannedEntries += k;
      ++part.rescans;
    } else {
      filter_[k].describe(h);
    }
  }
  if (from < to) part.aboveA = closestInRows(from, to);
  // A row left to the team has no minimum yet: installRescans tells row 1's.
  const bool rowOneDeferred = deferred != nullptr && !deferred->empty() && deferred->front() == 1;
  if (begin <= 1 && 1 < end && a != 1 && 1 < last && !rowOneDeferred)
    part.rowOneNaN = rowMinimum_[1].column < 0;
  return part;
}

template <class Engine>
void TableFreeLoop<Engine>::rescanPiece(int i) {
  const RescanTask& task = rescanTasks_[std::size_t(i)];
  RescanPiece& piece = rescanPieces_[std::size_t(i)];
  piece.cache.clear();
  insertEntries(piece.cache, piece.values.value, task.row, task.begin, task.end);
}

template <class Engine>
void TableFreeLoop<Engine>::installRescans(Part& combined) {
  for (std::size_t i = 0; i < rescanTasks_.size();) {
    const int row = rescanTasks_[i].row;
    detail::RowCache& h = hot_[row];
    double* value = values_[row].value;
    h.clear();
    for (; i < rescanTasks_.size() && rescanTasks_[i].row == row; ++i) {
      h.fold(value, rescanPieces_[i].cache, rescanPieces_[i].values.value);
    }
    const detail::RowMinimum& m = installRow(row);
    if (m.column >= 0) detail::foldPairs(combined.aboveA, {m.value, m.column, row});
    if (row == 1) combined.rowOneNaN = m.column < 0;
    combined.evaluations += row;
    combined.rescannedEntries += row;
    ++combined.rescans;
  }
  rescanTasks_.clear();
}

template <class Engine>
detail::ClosestPair TableFreeLoop<Engine>::finishMerge(const Step& merge, const Part& combined,
                                                       bool ownsRowA) {
  const int a = merge.a;
  detail::RowMinimum minimum{std::nan(""), -1};
  if (a >= 1) {
    // Every column of row a is in: the cache tells its minimum.
    combined.rowA.minimum(combined.rowAValues.value, minimum);
    if (ownsRowA) {
      hot_[a] = combined.rowA;
      values_[a] = combined.rowAValues;
      rowMinimum_[a] = minimum;
      filter_[a].describe(hot_[a]);
    }
  }
  return detail::nextPair(merge, combined, minimum);
}

template <class Engine>
template <class Then, class Stop>
void TableFreeLoop<Engine>::mergeInTeam(const Step& merge, const detail::RowCache& movedRow,
                                        const detail::RowCandidates& movedValues,
                                        const std::vector<SlotRange>& blocks,
                                        std::vector<Part>& parts,
                                        std::vector<std::vector<int>>& deferred,
                                        FirstException& failure, Then then, Stop stop) {
  const int blockCount = int(blocks.size());
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
  for (int i = 0; i < blockCount; ++i) {
    failure.capture([&] {
      deferred[i].clear();
      parts[i] = updateBlock(merge, movedRow, movedValues, blocks[i].begin, blocks[i].end,
                             &deferred[i]);
      if (!deferred[i].empty()) anyDeferred_.store(true, std::memory_order_relaxed);
    });
  }
  // The flag, not the lists: the first thread through the closing single
  // sets up the next merge, and so resizes the lists, while others may not
  // have got past this point. The flag it clears there is false by then
  // unless every thread met at the rescans' barrier after reading it.
  if (anyDeferred_.load(std::memory_order_relaxed)) {
#ifdef _OPENMP
#pragma omp single
#endif
    failure.capture([&] {
      detail::cutRescans(deferred, tuning_, team_, rescanTasks_);
      rescanPieces_.resize(rescanTasks_.size());
    });
    const int tasks = failure.failed() ? 0 : int(rescanTasks_.size());
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (int i = 0; i < tasks; ++i) failure.capture([&] { rescanPiece(i); });
  }
#ifdef _OPENMP
#pragma omp single
#endif
  {
    anyDeferred_.store(false, std::memory_order_relaxed);
    if (!failure.failed()) failure.capture([&] {
      Part combined = emptyPart();
      for (int i = 0; i < blockCount; ++i) foldPart(combined, parts[i]);
      installRescans(combined);
      then(combined);
    });
    if (failure.failed()) stop();
  }
}

template <class Engine>
typename TableFreeLoop<Engine>::Part TableFreeLoop<Engine>::updateRows(
    const Step& merge, const detail::RowCache& movedRow, const detail::RowCandidates& movedValues,
    const std::vector<SlotRange>& owned) {
  std::vector<SlotRange> blocks;
  cutBlocks(merge, owned, blocks);
  // Other programs come and go: the team follows what they leave free, so
  // that no preempted thread holds up the merges (run does so per batch).
  if (updates_ % kMergesPerLoadCheck == 0)
    team_ = threadsWorthStarting(engine_.threads, updates_ == 0 ? 1 : team_);
  ++updates_;
  std::vector<Part> parts(blocks.size());
  std::vector<std::vector<int>> deferred(blocks.size());
  // A team for several blocks, or for the rows one block may leave to it.
  [[maybe_unused]] const bool parallel =
      team_ > 1 && (blocks.size() > 1 ||
                    (!blocks.empty() && blocks[0].end > std::max(1, tuning_.teamRescanFrom)));
  Part combined = emptyPart();
  FirstException failure;
#ifdef _OPENMP
#pragma omp parallel num_threads(team_) if (parallel)
#endif
  mergeInTeam(
      merge, movedRow, movedValues, blocks, parts, deferred, failure,
      [&](const Part& all) { combined = all; }, [] {});
  failure.rethrow();
  return combined;
}

template <class Engine>
template <class Sink>
void TableFreeLoop<Engine>::runWith(int nClusters, Sink firstSink, int minRowsPerTask) {
  prepare();
  const std::vector<SlotRange> all{{0, dim_}};
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Distances, std::int64_t(dim_) * (dim_ - 1) / 2);
  loadRows(all, firstSink, meter, minRowsPerTask);
  meter.endPhase();
  if (dim_ <= nClusters || dim_ < 2) return;

  meter.beginPhase(Phase::Merges, std::int64_t(dim_) * dim_ / 2);
  mergeDown(dim_, nClusters, meter);
  meter.endPhase();
}

template <class Engine>
void TableFreeLoop<Engine>::mergeDown(int active, int nClusters, WorkMeter& meter) {
  const std::vector<SlotRange> all{{0, active}};
  detail::ClosestPair pair = firstPair(all);
  if (rowMinimum_[1].column < 0) pair = {std::nan(""), 0, 1};
  detail::RowCache movedRow;
  detail::RowCandidates movedValues;
  Step merge{0, 0, 0};
  std::vector<SlotRange> blocks;
  std::vector<Part> parts;
  std::vector<std::vector<int>> deferred;
  // The merges run in batches, each in one parallel region whose threads
  // meet at a barrier after the blocks of a merge (and after the rows they
  // left to the team, when there are any) and after the next merge's
  // set-up, instead of a team started and stopped for every merge.
  // Between batches the calling thread polls (no exception may leave the
  // region) and the team follows the processors other programs leave free.
  detail::MergeBatches batches;
  int m = active;
  FirstException failure;
  while (m > nClusters) {
    int batchEnd = batches.start(m, nClusters);
    const bool parallel = detail::mergeWorthATeam(m, tuning_, engine_.threads, team_);
    std::int64_t work = 0;
    int next = m;
    auto setUp = [&]() {
      if (next <= batchEnd) return;
      merge = {pair.a, pair.b, next - 1};
      movedRow = hot_[merge.last];
      movedValues = values_[merge.last];
      applyMerge(dim_ - next, merge, pair.height);
      cutBlocks(merge, all, blocks);
      parts.resize(blocks.size());
      deferred.resize(blocks.size());
    };
    auto finish = [&](const Part& combined) {
      pair = finishMerge(merge, combined, true);
      extraEvaluations_ += combined.evaluations - std::max(0, merge.last - 1);
      rescannedRows_ += combined.rescans;
      rescannedEntries_ += combined.rescannedEntries;
      // Progress counts the merge's slots, not its rescans, so that the
      // phase's total is met at its end.
      work += merge.last + 1;
      --next;
      if (batches.overdue()) batchEnd = std::max(batchEnd, next);
      setUp();
    };
    // Every thread leaves the batch at the barrier after the failed merge.
    auto stop = [&]() { next = batchEnd; };
    setUp();
#ifdef _OPENMP
#pragma omp parallel num_threads(team_) if (parallel)
#endif
    {
      while (next > batchEnd)
        mergeInTeam(merge, movedRow, movedValues, blocks, parts, deferred, failure, finish, stop);
    }
    failure.rethrow();
    m = next;
    batches.finished(m);
    meter.add(work);
    meter.pollIfDue();
    team_ = threadsWorthStarting(engine_.threads, parallel ? team_ : 1);
  }
}


template <class Engine>
void TableFreeLoop<Engine>::prepare() {
  keys_.resize(std::size_t(dim_));
  for (int i = 0; i < dim_; ++i) keys_[i] = -i;
  hot_.resize(std::size_t(dim_));
  values_.resize(std::size_t(dim_));
  filter_.resize(keepsFilters_ ? std::size_t(dim_) : 0);
  rowMinimum_.assign(std::size_t(dim_), detail::RowMinimum{std::nan(""), -1});
  if (!hot_.empty()) {
    hot_[0].clear();
    if (keepsFilters_) filter_[0].describe(hot_[0]);
  }
}

template <class Engine>
void TableFreeLoop<Engine>::rescanRows(const std::vector<SlotRange>& owned, WorkMeter& meter) {
  std::vector<int> rows;
  for (const SlotRange& range : owned)
    for (int s = std::max(range.begin, 1); s < range.end; ++s) rows.push_back(s);
  const std::vector<int> taskStart = taskBounds(int(rows.size()), std::int64_t(1) << 15,
                                                [&rows](int i) { return std::int64_t(rows[i]); });
  runTasks(
      int(taskStart.size()) - 1, engine_.threads, meter,
      [&](int task) {
        for (int i = taskStart[task]; i < taskStart[task + 1]; ++i) rescanRow(rows[i]);
      },
      [&](int first, int last) {
        std::int64_t units = 0;
        for (int i = taskStart[first]; i < taskStart[last]; ++i) units += rows[i];
        return units;
      });
}

#endif
