// The table-free loop with a statistics index: the same rows, caches, slot
// moves and entries (each recomputed in the argument order of the table),
// but where the scan meets every row or column at every merge, this loop
// asks the index (statisticsIndex.h) for the few that can matter:
//  - a row's best entries over its earlier slots (the first pass, the merged
//    cluster's row, a row whose cache runs out) come from a query that skips
//    every box whose lower bound cannot beat the row's eighth entry, and
//    lowers the row's bound to what it skipped;
//  - the rows a merge may change are those caching a column that changed
//    (kept in a list per column), and those whose bound an entry of the
//    merged or moved cluster may beat (a reverse query over the largest row
//    bound below each node): any other row's cache, bound and minimum stay
//    exactly as the scan would leave them;
//  - the closest pair comes from a tournament over the row minima with the
//    scan's tie rule (rowTournament.h).
// Every minimum a cache tells is the exact minimum of its row, so the merges
// and heights are the scan's bit for bit; only the work differs.
#ifndef KORVANTHEL_INDEXEDLOOP_H
#define KORVANTHEL_INDEXEDLOOP_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "criterionBounds.h"
#include "rowTournament.h"
#include "statisticsIndex.h"
#include "tableFreeLoop.h"

// Engine supplies, beside what TableFreeLoop takes, criterionPoint(slot)
// and zi (which criterion its slotDistance computes).
template <class Engine>
class IndexedLoop : public TableFreeLoop<Engine> {
  using Base = TableFreeLoop<Engine>;
  using Base::engine_;
  using Base::dim_;
  using Base::console_;
  using Base::tuning_;
  using Base::keys_;
  using Base::hot_;
  using Base::values_;
  using Base::rowMinimum_;
  static constexpr int kCached = Base::kCached;
  static constexpr int kRun = Base::kRun;

 public:
  IndexedLoop(Engine& engine, Console* console, const LoopTuning& tuning = LoopTuning{})
      : Base(engine, console, tuning), index_(engine.zi) {}

  // As TableFreeLoop::run; the first pass goes through the index when no
  // sink needs every entry (needsEveryEntry false).
  template <class Sink>
  void run(int nClusters, Sink firstSink, bool needsEveryEntry, int minRowsPerTask);
  void run(int nClusters) {
    run(nClusters, [](int, int, double) {}, false, 1);
  }

  // Criteria computed in the first pass and in the merges, rows filled
  // again by a query, index rebuilds.
  std::int64_t firstPassEvaluations() const { return firstPassEvaluations_; }
  std::int64_t mergeEvaluations() const { return mergeEvaluations_; }
  std::int64_t refilledRows() const { return refilledRows_; }
  std::int64_t rebuilds() const { return rebuilds_; }

  // Bytes of the state for dim slots beyond the scan loop's.
  static double extraBytes(int dim) {
    // Nodes (about two per leaf of about six points on average), the
    // buckets, the slot maps, the column lists and the tournament.
    return double(dim) * (2.0 * 120.0 / 6.0 + 3.0 * sizeof(int) + 12.0 * sizeof(int) +
                          3.0 * sizeof(int) + sizeof(double) + 2.0 * sizeof(int));
  }

  // Inserts into row s's cache the entries of columns[0, n), n <= kRun,
  // computed in one run: what a query does with the points of a leaf.
  void insertColumns(detail::RowCache& h, double* value, int s, const int* columns, int n) const {
    double v[kRun];
    Base::entriesWith(s, columns, n, v);
    for (int i = 0; i < n; ++i) h.insert(value, v[i], columns[i]);
  }
  // Computes entry(k, q) for each row k of `rows` and offers it to row k
  // (column q), marking the rows it changed.
  void offerEntries(int q, const int* rows, int count);

 private:
  detail::CriterionPoint point(int s) const { return engine_.criterionPoint(s); }
  double boundOf(int s) const { return hot_[s].boundValue; }
  auto boundFunction() const {
    return [this](int s) { return boundOf(s); };
  }

  // Fills row s over its earlier slots: by the index when its cluster is
  // boundable, by a scan of every column otherwise. Returns the criteria
  // computed.
  std::int64_t fillRow(int s);
  // Offers the rows of (low, high) but `skip` that pass wanted(row) the
  // entries of the cluster at slot q, each known to lie no lower than
  // `floor`: those apart all, the others through the reverse query.
  template <class Wanted>
  void offerAround(int q, int low, int high, int skip, double floor, Wanted wanted);
  // The moved cluster's entries for the rows after b.
  void offerMoved(int b, int last, const detail::RowCache& movedRow,
                  const detail::RowCandidates& movedValues);
  void touch(int k) {
    if (stamp_[k] != stampNow_) {
      stamp_[k] = stampNow_;
      touched_.push_back(k);
    }
  }
  // Registers row k in the list of every column it caches.
  void registerRow(int k);
  // The rows caching column c, its list consumed.
  void takeHolders(int c, int low, int high);
  void rebuildIndex(int active);

  detail::StatisticsIndex index_;
  detail::RowTournament tournament_;
  std::vector<std::vector<int>> holders_;  // rows caching each column, stale ones too
  std::vector<int> holdersAtCompaction_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t stampNow_ = 0;
  std::vector<int> touched_;
  std::int64_t firstPassEvaluations_ = 0;
  std::int64_t mergeEvaluations_ = 0;
  std::int64_t refilledRows_ = 0;
  std::int64_t rebuilds_ = 0;
};

namespace detail {

// What a query keeps for one row: its cache, from which the visitor decides
// which boxes to skip, and the criteria it computed.
template <class Loop>
struct NearestRow {
  Loop& loop;
  RowCache& cache;
  double* value;
  int row;
  std::int64_t evaluations = 0;

  bool prunes(double bound, int column) {
    constexpr int kCached = RowCache::kCached;
    if (cache.count < kCached) return false;
    if (better(bound, column, value[kCached - 1], cache.column[kCached - 1])) return false;
    // No entry in the box is better than (bound, column): the row's bound
    // takes it in, and stays a bound.
    cache.lowerBound(bound, column);
    return true;
  }
  void leaf(const int* slots, int count) {
    int columns[64];
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (slots[i] < row) columns[n++] = slots[i];
      if (n == 64 || (i + 1 == count && n > 0)) {
        loop.insertColumns(cache, value, row, columns, n);
        evaluations += n;
        n = 0;
      }
    }
  }
};

}  // namespace detail

template <class Engine>
std::int64_t IndexedLoop<Engine>::fillRow(int s) {
  detail::RowCache& h = hot_[s];
  double* value = values_[s].value;
  h.clear();
  const detail::CriterionPoint q = point(s);
  if (!detail::boundable(q, index_.zi())) {
    Base::insertEntries(h, value, s, 0, s);
    Base::installRow(s);
    return s;
  }
  detail::NearestRow<IndexedLoop> visitor{*this, h, value, s};
  // The clusters apart first: every query meets them.
  const std::vector<int>& apart = index_.apart();
  int columns[kRun];
  int n = 0;
  for (std::size_t i = 0; i < apart.size(); ++i) {
    if (apart[i] < s) columns[n++] = apart[i];
    if (n == kRun || (i + 1 == apart.size() && n > 0)) {
      insertColumns(h, value, s, columns, n);
      visitor.evaluations += n;
      n = 0;
    }
  }
  index_.nearest(q, s, visitor);
  Base::installRow(s);
  return visitor.evaluations;
}

template <class Engine>
void IndexedLoop<Engine>::offerEntries(int q, const int* rows, int count) {
  double v[kRun];
  for (int i0 = 0; i0 < count; i0 += kRun) {
    const int n = std::min(kRun, count - i0);
    Base::entriesWith(q, rows + i0, n, v);
    mergeEvaluations_ += n;
    for (int i = 0; i < n; ++i) {
      const int k = rows[i0 + i];
      detail::RowCache& h = hot_[k];
      if (!detail::better(v[i], q, h.boundValue, h.boundColumn)) continue;
      h.offer(values_[k].value, v[i], q);
      touch(k);
    }
  }
}

namespace detail {

// The rows a reverse query meets: those of (low, high) but `skip` that pass
// `wanted`, offered the entries of cluster q in runs.
template <class Loop, class Wanted>
struct ReverseRows {
  Loop& loop;
  int q;
  int low;
  int high;
  int skip;
  Wanted wanted;

  void leaf(const int* slots, int count) {
    int rows[64];
    int n = 0;
    for (int i = 0; i < count; ++i) {
      const int k = slots[i];
      if (k > low && k < high && k != skip && wanted(k)) rows[n++] = k;
      if (n == 64) {
        loop.offerEntries(q, rows, n);
        n = 0;
      }
    }
    if (n > 0) loop.offerEntries(q, rows, n);
  }
};

}  // namespace detail

template <class Engine>
template <class Wanted>
void IndexedLoop<Engine>::offerAround(int q, int low, int high, int skip, double floor,
                                      Wanted wanted) {
  detail::ReverseRows<IndexedLoop, Wanted> rows{*this, q, low, high, skip, wanted};
  const detail::CriterionPoint point = this->point(q);
  if (detail::boundable(point, index_.zi())) {
    const std::vector<int>& apart = index_.apart();
    rows.leaf(apart.data(), int(apart.size()));
    index_.reverse(point, floor, low, high, rows);
    return;
  }
  // No bound for this cluster: every row of the range.
  std::vector<int> range;
  for (int k = low + 1; k < high; ++k) range.push_back(k);
  rows.leaf(range.data(), int(range.size()));
}

template <class Engine>
void IndexedLoop<Engine>::offerMoved(int b, int last, const detail::RowCache& movedRow,
                                     const detail::RowCandidates& movedValues) {
  // The moved cluster's entries with the rows after b: its old row held
  // them as columns. Those it cached are known; the others lie no lower
  // than its bound, and matter only to a row whose bound is above that.
  for (int i = 0; i < movedRow.count; ++i) {
    const int k = movedRow.column[i];
    if (k <= b) continue;
    detail::RowCache& h = hot_[k];
    if (!detail::better(movedValues.value[i], b, h.boundValue, h.boundColumn)) continue;
    h.offer(values_[k].value, movedValues.value[i], b);
    touch(k);
  }
  if (movedRow.boundColumn < 0) return;
  offerAround(b, b, last, -1, movedRow.boundValue, [this, &movedRow, b](int k) {
    return movedRow.find(k) < 0 && detail::better(movedRow.boundValue, b, hot_[k].boundValue,
                                                  hot_[k].boundColumn);
  });
}

template <class Engine>
void IndexedLoop<Engine>::registerRow(int k) {
  const detail::RowCache& h = hot_[k];
  for (int i = 0; i < h.count; ++i) {
    const int c = h.column[i];
    std::vector<int>& list = holders_[std::size_t(c)];
    list.push_back(k);
    int& compacted = holdersAtCompaction_[std::size_t(c)];
    if (int(list.size()) > 2 * compacted + 16) {
      // Drop the rows that no longer cache the column, and repeats.
      ++stampNow_;
      std::size_t kept = 0;
      for (int row : list) {
        if (stamp_[row] != stampNow_ && hot_[row].find(c) >= 0) {
          stamp_[row] = stampNow_;
          list[kept++] = row;
        }
      }
      list.resize(kept);
      compacted = int(kept);
      ++stampNow_;
    }
  }
}

template <class Engine>
void IndexedLoop<Engine>::takeHolders(int c, int low, int high) {
  std::vector<int>& list = holders_[std::size_t(c)];
  for (int k : list) {
    if (k <= low || k >= high) continue;
    detail::RowCache& h = hot_[k];
    if (h.find(c) < 0) continue;
    h.remove(values_[k].value, c);
    touch(k);
  }
  list.clear();
  holdersAtCompaction_[std::size_t(c)] = 0;
}

template <class Engine>
void IndexedLoop<Engine>::rebuildIndex(int active) {
  std::vector<int> slots(static_cast<std::size_t>(active));
  for (int s = 0; s < active; ++s) slots[s] = s;
  index_.build(
      dim_, slots, [this](int s) { return point(s); }, boundFunction());
  ++rebuilds_;
}

template <class Engine>
template <class Sink>
void IndexedLoop<Engine>::run(int nClusters, Sink firstSink, bool needsEveryEntry,
                              int minRowsPerTask) {
  Base::prepare();
  const std::vector<detail::SlotRange> all{{0, dim_}};
  holders_.assign(std::size_t(dim_), {});
  holdersAtCompaction_.assign(std::size_t(dim_), 0);
  stamp_.assign(std::size_t(dim_), 0);
  stampNow_ = 1;
  WorkMeter meter(console_);
  if (needsEveryEntry) {
    meter.beginPhase(Phase::Distances, std::int64_t(dim_) * (dim_ - 1) / 2);
    Base::loadRows(all, firstSink, meter, minRowsPerTask);
    meter.endPhase();
    firstPassEvaluations_ = std::int64_t(dim_) * (dim_ - 1) / 2;
    rebuildIndex(dim_);
  } else {
    rebuildIndex(dim_);
    // Rows in tasks of consecutive slots; each query reads the index and
    // the statistics only, and writes its own row.
    const int rowsPerTask = 64;
    const int tasks = dim_ > 1 ? (dim_ - 1 + rowsPerTask - 1) / rowsPerTask : 0;
    std::vector<std::int64_t> evaluations(std::size_t(tasks), 0);
    meter.beginPhase(Phase::Distances, std::int64_t(tasks) * rowsPerTask);
    runTasks(
        tasks, engine_.threads, meter,
        [&](int task) {
          const int r0 = 1 + task * rowsPerTask, r1 = std::min(dim_, r0 + rowsPerTask);
          for (int r = r0; r < r1; ++r) evaluations[std::size_t(task)] += fillRow(r);
        },
        [&](int first, int last) { return std::int64_t(last - first) * rowsPerTask; });
    meter.endPhase();
    for (std::int64_t e : evaluations) firstPassEvaluations_ += e;
    index_.refreshBounds(boundFunction());
  }
  for (int s = 1; s < dim_; ++s) registerRow(s);
  if (dim_ <= nClusters || dim_ < 2) return;

  tournament_.build(rowMinimum_);
  detail::ClosestPair pair = tournament_.best();
  if (rowMinimum_[1].column < 0) pair = {std::nan(""), 0, 1};
  meter.beginPhase(Phase::Merges, std::int64_t(dim_ - nClusters));
  detail::RowCache movedRow;
  detail::RowCandidates movedValues;
  for (int m = dim_; m > nClusters; --m) {
    const int a = pair.a, b = pair.b, last = m - 1;
    const bool moved = b != last;
    if (index_.builtPoints() > 64 && (index_.treePoints() < index_.builtPoints() / 2 ||
                                      index_.insertedSinceBuild() > index_.builtPoints() / 2))
      rebuildIndex(m);
    movedRow = hot_[last];
    movedValues = values_[last];
    const detail::MergeStep merge{a, b, last};
    Base::applyMerge(dim_ - m, merge, pair.height);
    ++stampNow_;
    touched_.clear();
    // The clusters of a and b are gone, the last one now sits at b, the
    // merged one at a. Row a has no bound until its query, so that the
    // index holds none below it meanwhile.
    index_.remove(a);
    index_.remove(b);
    if (moved) index_.relabel(last, b);
    hot_[a].clear();
    index_.insert(a, point(a), boundFunction());
    // Rows caching a column that changed forget it.
    takeHolders(a, a, last);
    takeHolders(b, b, last);
    holders_[std::size_t(last)].clear();
    holdersAtCompaction_[std::size_t(last)] = 0;
    if (moved) {
      // The moved cluster's row: the last row's entries left of b, column a
      // new. Its entries right of b become column b of their rows.
      detail::RowCache& h = hot_[b];
      double* value = values_[b].value;
      h = movedRow;
      std::copy(movedValues.value, movedValues.value + kCached, value);
      h.keepColumnsBelow(value, b, a);
      const int column = a;
      double v;
      Base::entriesWith(b, &column, 1, &v);
      ++mergeEvaluations_;
      h.offer(value, v, a);
      touch(b);
    }
    offerAround(a, a, last, b, -std::numeric_limits<double>::infinity(),
                [](int) { return true; });
    if (moved) offerMoved(b, last, movedRow, movedValues);
    for (std::size_t i = 0; i < touched_.size(); ++i) {
      const int k = touched_[i];
      if (!hot_[k].minimum(values_[k].value, rowMinimum_[k])) {
        mergeEvaluations_ += fillRow(k);
        ++refilledRows_;
      }
    }
    if (a >= 1) {
      mergeEvaluations_ += fillRow(a);
    } else {
      rowMinimum_[a] = {std::nan(""), -1};
    }
    touch(a);
    for (int k : touched_) {
      registerRow(k);
      tournament_.update(k, rowMinimum_[k]);
      index_.refresh(k, boundFunction());
    }
    tournament_.update(last, {std::nan(""), -1});
    pair = tournament_.best();
    // The scan starts from d(1, 0): a NaN there is never replaced.
    if (last >= 2 && rowMinimum_[1].column < 0) pair = {std::nan(""), 0, 1};
    meter.add(1);
  }
  meter.endPhase();
}

#endif
