// The table-free loop: the same merges as the table loop, in O(n) memory.
// Each active row keeps its kCached best entries and a bound below which no
// other entry of it lies; an entry is recomputed from the statistics of its
// two clusters whenever it is needed again.
#ifndef KORVANTHEL_TABLEFREELOOP_H
#define KORVANTHEL_TABLEFREELOOP_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "console.h"
#include "loopTuning.h"
#include "parallel.h"
#include "scan.h"

#if defined(__GNUC__) || defined(__clang__)
#define KORVANTHEL_NOINLINE __attribute__((noinline))
#else
#define KORVANTHEL_NOINLINE
#endif

namespace detail {

// The scan's order on the non-NaN entries of one row: the smaller value is
// better, and of equal values the later column (the scan with "<=" keeps
// the last one). Every row minimum is the best of its row in this order.
inline bool better(double v, int column, double w, int otherColumn) {
  return v < w || (v == w && column > otherColumn);
}

// What one row keeps: its best entries (values apart, in RowCandidates) and
// a bound that no other non-NaN entry of the row is better than. The bound
// (+inf, -1) says that the row has no other non-NaN entry.
struct RowCache {
  static constexpr int kCached = 8;
  double boundValue;
  int boundColumn;
  int count;
  int column[kCached];

  void clear() {
    boundValue = std::numeric_limits<double>::infinity();
    boundColumn = -1;
    count = 0;
  }
  void lowerBound(double v, int c) {
    if (better(v, c, boundValue, boundColumn)) boundValue = v, boundColumn = c;
  }
  int find(int c) const {
    for (int i = 0; i < count; ++i)
      if (column[i] == c) return i;
    return -1;
  }
  // Entry (v, c) of the row, not yet held: kept if among the best, the
  // bound lowered to whatever is let go.
  void insert(double* value, double v, int c) {
    if (std::isnan(v)) return;
    if (count == kCached) {
      const int worst = kCached - 1;
      if (!better(v, c, value[worst], column[worst])) {
        lowerBound(v, c);
        return;
      }
      lowerBound(value[worst], column[worst]);
      --count;
    }
    int i = count;
    for (; i > 0 && better(v, c, value[i - 1], column[i - 1]); --i) {
      value[i] = value[i - 1];
      column[i] = column[i - 1];
    }
    value[i] = v;
    column[i] = c;
    ++count;
  }
  // Entry (v, c) of the row, not yet held, as a merge offers it: kept only
  // if better than the bound. An entry that is not tells no row minimum
  // (the bound stands before it), so a merge leaves the cache as it is.
  void offer(double* value, double v, int c) {
    if (better(v, c, boundValue, boundColumn)) insert(value, v, c);
  }
  // Takes in the entries another cache of the same row holds, over other
  // columns, and its bound: the result is the cache of all their columns,
  // whatever the order the parts come in.
  void fold(double* value, const RowCache& other, const double* otherValues) {
    for (int i = 0; i < other.count; ++i) insert(value, otherValues[i], other.column[i]);
    if (other.boundColumn >= 0) lowerBound(other.boundValue, other.boundColumn);
  }
  // Forgets column c, whose entry leaves the row or changes.
  void remove(double* value, int c) {
    int i = find(c);
    if (i < 0) return;
    for (; i + 1 < count; ++i) {
      value[i] = value[i + 1];
      column[i] = column[i + 1];
    }
    --count;
  }
  // Keeps only the columns below `end` other than `except`.
  void keepColumnsBelow(double* value, int end, int except) {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (column[i] >= end || column[i] == except) continue;
      value[kept] = value[i];
      column[kept] = column[i];
      ++kept;
    }
    count = kept;
  }
  // The row's minimum when the cache can tell it.
  bool minimum(const double* value, RowMinimum& out) const {
    if (count > 0) {
      if (better(boundValue, boundColumn, value[0], column[0])) return false;
      out = {value[0], column[0]};
      return true;
    }
    if (boundColumn >= 0) return false;
    out = {std::nan(""), -1};
    return true;
  }
};

struct RowCandidates {
  double value[RowCache::kCached];
};

// What a merge reads of a row that it most likely leaves as it is, a fifth
// of the bytes of the row's cache and values: which columns may be cached
// and the bound. A new entry of a column the cache does not hold changes
// nothing unless it is better than the bound (see RowCache::offer).
struct RowFilter {
  double boundValue;
  std::uint64_t columns;  // bit c % 64 of every cached column c
  int boundColumn;

  void describe(const RowCache& h) {
    boundValue = h.boundValue;
    boundColumn = h.boundColumn;
    columns = 0;
    for (int i = 0; i < h.count; ++i) columns |= std::uint64_t(1) << (unsigned(h.column[i]) & 63u);
  }
  bool mayHold(int c) const { return (columns >> (unsigned(c) & 63u)) & 1u; }
  bool ignores(double v, int c) const { return !better(v, c, boundValue, boundColumn); }
};

}  // namespace detail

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
// combine (combineParts) that gives the next pair whatever the cut. The
// loop's state, beside the engine's statistics, is keys_, hot_, values_,
// filter_ and rowMinimum_, all plain arrays indexed by slot; a checkpoint
// rebuilds it by replaying the merges.
template <class Engine>
class TableFreeLoop {
 public:
  static constexpr int kCached = detail::RowCache::kCached;

  // Slots [begin, end).
  struct SlotRange {
    int begin;
    int end;
  };
  // One merge: slots a < b, and the last active slot, which moves into b.
  struct Step {
    int a;
    int b;
    int last;
  };
  // What some blocks of rows found in one merge, in slot order of the
  // blocks folded in (plain data: it can be sent as bytes).
  struct Part {
    detail::RowCache rowA;           // row a's best entries over these columns
    detail::RowCandidates rowAValues;
    detail::ClosestPair belowA;      // best pair among these rows k < a
    detail::ClosestPair aboveA;      // best pair among these rows k > a
    int rowOneNaN;                   // 1 or 0 when these rows hold slot 1 (not a), else -1
    std::int64_t evaluations;        // criteria computed
    std::int64_t rescans;            // rows recomputed
    std::int64_t rescannedEntries;   // criteria computed for them
  };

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
  const std::vector<int>& keys() const { return keys_; }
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
  static void foldPart(Part& into, const Part& other);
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
  static Part emptyPart();

 private:
  template <class Sink>
  void runWith(int nClusters, Sink firstSink, int minRowsPerTask);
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
  // Offers row s its entries of columns [begin, end), computed in runs.
  void insertEntries(detail::RowCache& h, double* value, int s, int begin, int end) const;
  // Row s's minimum and filter from its cache, once the cache holds every
  // entry's effect (a cache filled from all its columns always tells it).
  const detail::RowMinimum& installRow(int s) {
    detail::RowMinimum m{std::nan(""), -1};
    hot_[s].minimum(values_[s].value, m);
    rowMinimum_[s] = m;
    filter_[s].describe(hot_[s]);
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
  // The deferred rows of every block, cut into column ranges for the team:
  // a long row would cost a merge's worth of criteria on one thread while
  // the others wait at the barrier. A row's best entries and bound are
  // those of its ranges' best entries and bounds, whatever the cut.
  // Returns whether there are any.
  bool planRescans(const std::vector<std::vector<int>>& deferred);
  // Row recomputation task i: its columns' best entries.
  void rescanPiece(int i);
  // Installs the rows the tasks recomputed and folds their minima into
  // `combined`, as the blocks would have had they recomputed them.
  void installRescans(Part& combined);
  detail::ClosestPair closestInRows(int begin, int end) const;
  // Cuts the owned slots below merge.last into blocks for the threads.
  void cutBlocks(const Step& merge, const std::vector<SlotRange>& owned,
                 std::vector<SlotRange>& blocks) const;
  // Start of block k of `blocks` over slots [begin, end): equal shares of
  // the work.
  static int blockBound(const Step& merge, int begin, int end, int blocks, int k);

  static constexpr int kBlocksPerThread = 8;
  static constexpr int kMergesPerLoadCheck = 256;
  static constexpr std::chrono::duration<double> kBatchTime{0.02};
  static constexpr int kFirstPassTileColumns = 64;
  // Entries computed at once in a merge.
  static constexpr int kRun = 64;
  // Columns [begin, end) of a row to recompute.
  struct RescanTask {
    int row;
    int begin;
    int end;
  };
  struct RescanPiece {
    detail::RowCache cache;
    detail::RowCandidates values;
  };

  Engine& engine_;
  int dim_;
  Console* console_;
  LoopTuning tuning_;
  std::vector<int> keys_;
  std::vector<detail::RowCache> hot_;
  std::vector<detail::RowCandidates> values_;
  std::vector<detail::RowFilter> filter_;  // describes hot_ and values_
  std::vector<detail::RowMinimum> rowMinimum_;
  int team_ = 1;
  std::int64_t updates_ = 0;  // calls of updateRows
  std::int64_t extraEvaluations_ = 0;
  std::int64_t rescannedRows_ = 0;
  std::int64_t rescannedEntries_ = 0;
  std::vector<RescanTask> rescanTasks_;
  std::vector<RescanPiece> rescanPieces_;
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
typename TableFreeLoop<Engine>::Part TableFreeLoop<Engine>::emptyPart() {
  Part part;
  part.rowA.clear();
  part.belowA = {std::nan(""), -1, -1};
  part.aboveA = {std::nan(""), -1, -1};
  part.rowOneNaN = -1;
  part.evaluations = 0;
  part.rescans = 0;
  part.rescannedEntries = 0;
  return part;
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
void TableFreeLoop<Engine>::foldPart(Part& into, const Part& other) {
  into.rowA.fold(into.rowAValues.value, other.rowA, other.rowAValues.value);
  detail::foldPairs(into.belowA, other.belowA);
  detail::foldPairs(into.aboveA, other.aboveA);
  if (other.rowOneNaN >= 0) into.rowOneNaN = other.rowOneNaN;
  into.evaluations += other.evaluations;
  into.rescans += other.rescans;
  into.rescannedEntries += other.rescannedEntries;
}

template <class Engine>
bool TableFreeLoop<Engine>::planRescans(const std::vector<std::vector<int>>& deferred) {
  rescanTasks_.clear();
  std::int64_t entries = 0;
  for (const std::vector<int>& rows : deferred)
    for (int row : rows) entries += row;
  if (entries == 0) return false;
  const std::int64_t perTask = std::max<std::int64_t>(
      std::max(1, tuning_.rescanColumns), entries / (std::int64_t(kBlocksPerThread) * team_));
  for (const std::vector<int>& rows : deferred)
    for (int row : rows)
      for (std::int64_t c = 0; c < row; c += perTask)
        rescanTasks_.push_back({row, int(c), int(std::min<std::int64_t>(row, c + perTask))});
  rescanPieces_.resize(rescanTasks_.size());
  return true;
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
  detail::ClosestPair best = combined.belowA;
  int rowOneNaN = combined.rowOneNaN;
  if (a >= 1) {
    // Every column of row a is in: the cache tells its minimum.
    detail::RowMinimum minimum{std::nan(""), -1};
    combined.rowA.minimum(combined.rowAValues.value, minimum);
    if (ownsRowA) {
      hot_[a] = combined.rowA;
      values_[a] = combined.rowAValues;
      rowMinimum_[a] = minimum;
      filter_[a].describe(hot_[a]);
    }
    if (minimum.column >= 0) detail::combinePairs(best, {minimum.value, minimum.column, a});
    if (a == 1) rowOneNaN = minimum.column < 0;
  }
  detail::combinePairs(best, combined.aboveA);
  // The scan starts from d(1, 0): a NaN there is never replaced.
  if (merge.last >= 2 && rowOneNaN == 1) best = {std::nan(""), 0, 1};
  return best;
}

template <class Engine>
void TableFreeLoop<Engine>::cutBlocks(const Step& merge, const std::vector<SlotRange>& owned,
                                      std::vector<SlotRange>& blocks) const {
  blocks.clear();
  for (const SlotRange& range : owned) {
    const int begin = std::max(range.begin, 0), end = std::min(range.end, merge.last);
    if (begin >= end) continue;
    const int maxBlocks = (end - begin) / std::max(1, tuning_.minSlotsPerBlock);
    const int count = engine_.threads <= 1
                          ? 1
                          : std::max(1, std::min(kBlocksPerThread * engine_.threads, maxBlocks));
    int previous = begin;
    for (int k = 1; k <= count; ++k) {
      const int bound = k == count ? end : std::max(previous, blockBound(merge, begin, end, count, k));
      if (bound > previous) blocks.push_back({previous, bound});
      previous = bound;
    }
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
  const int blockCount = int(blocks.size());
  FirstException failure;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_) if (blockCount > 1 && team_ > 1)
#endif
  for (int i = 0; i < blockCount; ++i) {
    failure.capture([&] {
      parts[i] = updateBlock(merge, movedRow, movedValues, blocks[i].begin, blocks[i].end,
                             &deferred[i]);
    });
  }
  failure.rethrow();
  Part combined = emptyPart();
  for (const Part& part : parts) foldPart(combined, part);
  if (planRescans(deferred)) {
    const int tasks = int(rescanTasks_.size());
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_) if (tasks > 1 && team_ > 1)
#endif
    for (int i = 0; i < tasks; ++i) failure.capture([&] { rescanPiece(i); });
    failure.rethrow();
    installRescans(combined);
  }
  return combined;
}

template <class Engine>
int TableFreeLoop<Engine>::blockBound(const Step& merge, int begin, int end, int blocks, int k) {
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
  // Batches last about kBatchTime, sized from the time per slot the last
  // one took (growing at most twofold), so that the calling thread polls on
  // time however long a merge takes.
  int m = dim_;
  int lastBatch = 1;
  double secondsPerSlot = 0.0;
  FirstException failure;
  while (m > nClusters) {
    const double perMerge = double(std::max(1, m));
    int batch = kMergesPerLoadCheck;
    if (secondsPerSlot > 0.0)
      batch = int(std::min(kBatchTime.count() / (secondsPerSlot * perMerge), double(batch)));
    batch = std::max(1, std::min(batch, 2 * lastBatch));
    const auto started = detail::BatchSizer::Clock::now();
    const int batchStart = m;
    int batchEnd = std::max(nClusters, m - batch);
    // Small merges run on one thread: a barrier would cost more than the
    // threads save.
    const bool parallel = team_ > 1 && engine_.threads > 1 &&
                          (m - 1) / 2 >= std::max(1, tuning_.minSlotsPerBlock);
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
    auto finish = [&]() {
      Part combined = emptyPart();
      for (const Part& part : parts) foldPart(combined, part);
      installRescans(combined);
      pair = finishMerge(merge, combined, true);
      extraEvaluations_ += combined.evaluations - std::max(0, merge.last - 1);
      rescannedRows_ += combined.rescans;
      rescannedEntries_ += combined.rescannedEntries;
      // Progress counts the merge's slots, not its rescans, so that the
      // phase's total is met at its end.
      work += merge.last + 1;
      --next;
    };
    setUp();
#ifdef _OPENMP
#pragma omp parallel num_threads(team_) if (parallel)
#endif
    {
      while (next > batchEnd) {
        const int blockCount = int(blocks.size());
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int i = 0; i < blockCount; ++i) {
          failure.capture([&] {
            deferred[i].clear();
            parts[i] = updateBlock(merge, movedRow, movedValues, blocks[i].begin, blocks[i].end,
                                   &deferred[i]);
          });
        }
        // Every thread reads the lists after the loop's barrier, and none
        // changes them before the next loop.
        bool anyDeferred = false;
        for (int i = 0; i < blockCount; ++i) anyDeferred = anyDeferred || !deferred[i].empty();
        if (anyDeferred) {
#ifdef _OPENMP
#pragma omp single
#endif
          failure.capture([&] { planRescans(deferred); });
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
          if (!failure.failed()) failure.capture([&] {
            finish();
            // A batch that runs long (a thread preempted at every barrier,
            // rescans) ends after this merge: the calling thread polls on
            // time whatever the sizing foresaw.
            if (detail::BatchSizer::Clock::now() - started > 2 * kBatchTime)
              batchEnd = std::max(batchEnd, next);
            setUp();
          });
          // Every thread leaves the batch at the single's barrier.
          if (failure.failed()) next = batchEnd;
        }
      }
    }
    failure.rethrow();
    m = next;
    const double elapsed =
        std::chrono::duration<double>(detail::BatchSizer::Clock::now() - started).count();
    const int merged = std::max(1, batchStart - m);
    lastBatch = merged;
    secondsPerSlot = std::max(elapsed, 1e-7) / (double(merged) * perMerge);
    meter.add(work);
    meter.pollIfDue();
    team_ = threadsWorthStarting(engine_.threads, parallel ? team_ : 1);
  }
  meter.endPhase();
}

template <class Engine>
void TableFreeLoop<Engine>::prepare() {
  keys_.resize(std::size_t(dim_));
  for (int i = 0; i < dim_; ++i) keys_[i] = -i;
  hot_.resize(std::size_t(dim_));
  values_.resize(std::size_t(dim_));
  filter_.resize(std::size_t(dim_));
  rowMinimum_.assign(std::size_t(dim_), detail::RowMinimum{std::nan(""), -1});
  if (!hot_.empty()) {
    hot_[0].clear();
    filter_[0].describe(hot_[0]);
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
