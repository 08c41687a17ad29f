// The table-free loop with a statistics index. Where the scan loop keeps
// for each slot the best entries of its earlier slots and meets every row at
// every merge, this loop keeps for each cluster the best entries over all
// the others (its row), and asks the index (statisticsIndex.h) for the few
// rows and columns that can matter:
//  - a row (the first pass, the merged cluster's, one whose cache ran out)
//    comes from a query that skips every box whose lower bound cannot beat
//    the row's eighth entry, and lowers the row's bound to what it skipped;
//  - a merge changes the rows caching a column that changed (kept in a list
//    per column); the moved cluster's entries keep their values, only their
//    column changes;
//  - the closest pair comes from a tournament over the row minima
//    (rowTournament.h); a row whose cache can no longer tell its minimum
//    enters it with its bound, a lower bound of the row, and is filled
//    again only if that bound leads. Rows of copies run out together as
//    the copies merge; most are merged before their turn comes. A row
//    filled again keeps its next best entries too, in a spill that refills
//    its cache as that runs out;
//  - copies filled together form a group (CopyGroup), whose rows leave
//    their entries with each other to a copy entry each, so that copies
//    merge without meeting the others' rows.
// Entries are recomputed in the argument order of the table (by the keys),
// so they are the table's bit for bit. The scan's choice among equal
// entries is the pair of the later row, then the later column: within a
// row of cluster x that is the later other slot y whether y > x or y < x,
// the order RowCache keeps, and between rows the tournament compares the
// pairs (max(x, y), min(x, y)). So the merges and heights are the scan's;
// only the work differs.
//
// The merged cluster's entries are not offered to the other rows. Every
// entry lies in two rows, and the row filled last of the two (the row of
// the cluster that is newer, or was filled again later) accounts for it:
// its cache or bound, which only the loss of a column changes, is never
// better than the entry. A row that misses a newer entry still tells a
// true entry or a lower bound of the entries it holds, so the tournament's
// best is at most every entry, and is one: no pair is chosen that another
// is better than.
#ifndef KORVANTHEL_INDEXEDLOOP_H
#define KORVANTHEL_INDEXEDLOOP_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "columnLists.h"
#include "criterionBounds.h"
#include "hugePageVector.h"
#include "rowTournament.h"
#include "statisticsIndex.h"
#include "tableFreeLoop.h"

namespace detail {

// Entries [0, count) in the cache's order, one of column `from`: it takes
// column `to`, falling behind the entries it now ties with.
inline void moveEntry(double* value, int* column, int count, int from, int to) {
  int i = 0;
  while (column[i] != from) ++i;
  const double v = value[i];
  for (; i + 1 < count && !better(v, to, value[i + 1], column[i + 1]); ++i) {
    value[i] = value[i + 1];
    column[i] = column[i + 1];
  }
  value[i] = v;
  column[i] = to;
}

// A row's next best entries after its cache, from a wide fill: in the
// cache's order, each better than the bound, which no entry of the row
// outside the cache and the spill is better than. The cache's own bound is
// then the better of the first spilled entry and this one.
struct RowSpill : BasicRowCache<8> {
  static constexpr int kSpilled = kCached;
  double value[kSpilled];

  void remove(int c) { BasicRowCache::remove(value, c); }
};

// The nine best of some entries of a row: whatever else there is, the nine
// best of all its entries are among theirs and the other parts' nine.
struct BestNine : BasicRowCache<9> {
  double value[kCached];
};

}  // namespace detail

// Engine supplies, beside what TableFreeLoop takes, criterionPoint(slot)
// and boundCriterion() (which criterion its slotDistance computes).
template <class Engine>
class IndexedLoop : public TableFreeLoop<Engine> {
  using Base = TableFreeLoop<Engine>;
  using Base::engine_;
  using Base::dim_;
  using Base::console_;
  using Base::keys_;
  using Base::hot_;
  using Base::values_;
  using Base::rowMinimum_;
  static constexpr int kCached = Base::kCached;
  static constexpr int kRun = Base::kRun;
  // Merges over which the loop weighs its work against a scan's.
  static constexpr int kMergesPerWindow = 64;
  static constexpr std::int64_t kUnitsPerScanCriterion = 2;
  static constexpr double kCopiesForScan = 320.0;

 public:
  IndexedLoop(Engine& engine, Console* console, const LoopTuning& tuning = LoopTuning{})
      : Base(engine, console, tuning), index_(engine.boundCriterion()) {}

  // As TableFreeLoop::run. A sink that needs every entry (needsEveryEntry)
  // gets them from the scan's first pass; the rows then come from the index.
  template <class Sink>
  void run(int nClusters, Sink firstSink, bool needsEveryEntry, int minRowsPerTask);
  void run(int nClusters) {
    run(nClusters, [](int, int, double) {}, false, 1);
  }

  // For the tests: after every merge, checks each row against the true
  // entries of the clusters it accounts for, those present at its last
  // fill. rowFault() tells the first cached entry that is not its entry, or
  // entry outside the cache that is better than the row's bound; empty if
  // none. Quadratic in the clusters per merge.
  void checkRowsAfterEachMerge() { checkRows_ = true; }
  const std::string& rowFault() const { return rowFault_; }

  // Criteria computed for the rows of the first pass and in the merges,
  // rows filled again, index rebuilds.
  std::int64_t firstPassEvaluations() const { return firstPassEvaluations_; }
  std::int64_t mergeEvaluations() const { return mergeEvaluations_; }
  std::int64_t refilledRows() const { return refilledRows_; }
  std::int64_t rebuilds() const { return rebuilds_; }
  // Groups of copies that joined another group of other statistics.
  std::int64_t groupsJoined() const { return groupsJoined_; }
  // Box bounds the merges' queries computed.
  std::int64_t boundsComputed() const { return bounds_; }
  // The number of active clusters from which on the scan loop took over, or
  // 0 when the index served to the end.
  int scannedFrom() const { return scannedFrom_; }

  // Bytes of the state for dim slots beyond the scan loop's, measured at a
  // million items: the column lists (a vector per column, about twice its
  // cached rows), the nodes (one per four points) and buckets, the slot
  // maps, the stamps and the tournament.
  static double extraBytes(int dim) { return double(dim) * 200.0; }

  // Inserts into row s's cache the entries of columns[0, n), n <= kRun,
  // computed in one run: what a query does with the points of a leaf.
  template <class Cache>
  void insertColumns(Cache& h, double* value, int s, const int* columns, int n) const {
    double v[kRun];
    Base::entriesWith(s, columns, n, v);
    for (int i = 0; i < n; ++i) h.insert(value, v[i], columns[i]);
  }
  // Inserts into row s's cache the entries of columns[0, n), copies of one
  // cluster: an entry's value depends only on which of the two comes first
  // by the keys, so at most two criteria are computed. Returns how many.
  // skipHeld: columns the cache holds already are left as they are.
  // With before and after (-1 for none) one copy of each side, and
  // `largest` a slot no copy's is above (-1: to be found), it takes no
  // look at the keys.
  template <class Cache>
  int insertCopiesOfSides(Cache& h, double* value, int s, const int* columns, int n,
                          bool skipHeld, int before, int after, int largest) const;
  template <class Cache>
  int insertCopies(Cache& h, double* value, int s, const int* columns, int n,
                   bool skipHeld = false) const;
  // The index's leaf of slot s's cluster (-1 if it has none).
  int leafOfSlot(int s) const { return index_.leafOf(s); }
  int keyOf(int s) const { return keys_[s]; }

 private:
  detail::CriterionPoint point(int s) const { return engine_.criterionPoint(s); }

  // What checkRowsAfterEachMerge asks for, after one merge.
  void checkRows();
  // Fills the row of slot s over the other active slots [0, active): by the
  // index when its cluster can bound boxes (detail::queryable), by every
  // column otherwise.
  // Returns the criteria computed, adds the box bounds to `bounds`.
  // seeded: the query starts from the columns in seeds_.
  std::int64_t fillRow(int s, int active, std::int64_t& bounds, bool seeded = false);
  // As fillRow, keeping the next best entries too, in the row's spill: a
  // row that ran out is most often among clusters that merge fast (copies,
  // clusters of one shape, whose entries are rounding noise that no bound
  // rules out), which its query meets all of anyway; kept, they spare the
  // queries that would follow as they merge away.
  std::int64_t fillRowWide(int s, int active, std::int64_t& bounds);
  template <class Cache>
  std::int64_t queryRow(int s, int active, Cache& cache, double* value, std::int64_t& bounds,
                        bool seeded = false);
  // Columns whose entries a seeded query computes first (besides the
  // entries the row keeps): an eighth entry found early lets the query skip
  // more boxes from the start. No repeats, never the row's own column; at
  // most kSeeds from the column lists, beyond the merged rows' own columns.
  static constexpr int kSeeds = 24;
  static_assert(4 * kCached + kSeeds <= kRun, "a seed run is one run of entries");
  void addSeed(int c, int row) {
    if (c != row && std::find(seeds_.begin(), seeds_.end(), c) == seeds_.end())
      seeds_.push_back(c);
  }
  // The seeds of the merged cluster's query: the columns rows a and b
  // held and the rows that held a or b, in the slots after the merge.
  void seedMergedRow(int a, int b, int last);
  // An element of a pool, one let go if any.
  template <class Pool>
  static int takeFrom(Pool& pool, std::vector<int>& letGo) {
    if (letGo.empty()) {
      pool.emplace_back();
      return int(pool.size()) - 1;
    }
    const int at = letGo.back();
    letGo.pop_back();
    return at;
  }
  // The spill of row s, taken from the pool if it has none.
  detail::RowSpill& spillOf(int s) {
    int& at = spillAt_[std::size_t(s)];
    if (at < 0) at = takeFrom(spills_, freeSpills_);
    return spills_[std::size_t(at)];
  }
  void dropSpill(int s) {
    int& at = spillAt_[std::size_t(s)];
    if (at >= 0) freeSpills_.push_back(at);
    at = -1;
  }
  const detail::RowSpill* spillIfAny(int s) const {
    const int at = spillAt_[std::size_t(s)];
    return at < 0 ? nullptr : &spills_[std::size_t(at)];
  }
  // Whether row k caches or spills column c.
  bool holds(int k, int c) const {
    if (hot_[k].find(c) >= 0) return true;
    const detail::RowSpill* spill = spillIfAny(k);
    return spill != nullptr && spill->find(c) >= 0;
  }
  // Row k, changed, takes its best entries of cache and spill into the
  // cache, the rest staying spilled; the spill goes when empty.
  void settleSpill(int k);
  // Marks row k changed in this merge.
  void touch(int k) {
    if (stamp_[k] != stampNow_) {
      stamp_[k] = stampNow_;
      touched_.push_back(k);
    }
  }

  // One merge in its phases (see mergeBatch).
  void beginMerge(int m);
  void gatherRows();
  void fillTask(int i);
  // After the fills: the rows' lists, tournament and index; the next pair.
  void endMerge();
  // Fills again the rows whose bound leads the tournament, until a row's
  // true minimum does: no entry of another row is better than it, for each
  // row's entries are at least its tournament entry.
  void resolveBest();
  // Fills again every unresolved row of the copies that share row w's
  // leaf, from one query, if they are at least kCopiesFilledTogether;
  // returns whether it did.
  bool refillCopies(int w);
  // A row of copies that runs out has copies that run out with it: each
  // filled alone, they would lead the tournament one after another, as
  // their bounds name columns merged away.
  static constexpr int kCopiesFilledTogether = 16;
  // Copies filled together form a group. A group's row y holds only its
  // entries with the clusters outside the group, with a bound; of its
  // entries with the other copies, all d(T, T), it accounts only for those
  // of earlier slots, whose best is the one with the copy just before it
  // (its copy entry). Every entry of two copies is accounted for by the
  // later one's row, and the latest two copies' pair is the group's best,
  // so the tournament still meets every entry's row at or below it. Copies
  // then merge without changing the rows of the others: only the row after
  // a copy that leaves or moves takes a new copy entry.
  struct CopyGroup {
    double own;                // d(T, T)
    std::vector<int> members;  // the copies present, by slot
  };
  // The row's minimum (or bound) from its cache and, in a group, its copy
  // entry; returns whether it is the row's minimum.
  bool groupMinimum(int k);
  // What groupMinimum sets, into m.
  bool rowEntry(int k, detail::RowMinimum& m) const;
  // Takes slot s out of its group; returns the slot of the copy after it,
  // whose copy entry changes (-1 if none).
  int leaveGroup(int s);
  // After leaveGroup outside a merge: the row after it enters the
  // tournament anew.
  void refreshGroupRow(int k);
  int copyBefore(int s) const;
  // Group `other` joins group g if every entry between their members, in
  // both orders, is `own` (checked on one member of each statistics);
  // returns whether it did. g's members stay unsorted.
  bool joinGroups(int g, int other, double own);
  // One member of each statistics among `members`.
  void eachStatistics(const std::vector<int>& members, std::vector<int>& representatives) const;
  // Whether row c, a whole row (not a group's), was filled since merge
  // `formed`, so that it accounts for its entries with the clusters formed
  // by then.
  bool accountsFor(int c, int formed) const {
    return groupOf_[std::size_t(c)] < 0 && filledAt_[std::size_t(c)] >= formed;
  }
  // The merges down to batchEnd (or until handOver_).
  void mergeBatch(int& m, int batchEnd, int nClusters);
  // Registers row k in the list of column c: every row caching a column is
  // in its list, so that a change of the column reaches them.
  void addHolder(int c, int k);
  // Registers row k in the list of every column it caches (after a fill).
  void registerRow(int k);
  // Rows of [0, active) but `except` that cache column c forget it; the
  // list is consumed.
  void forgetColumn(int c, int active, int except);
  // The rows caching column `from` hold it as column `to` (the cluster
  // moved), their lists following.
  void moveColumn(int from, int to, int active);
  void rebuildIndex(int active);
  // The number of distinct statistics among the clusters of every slot.
  int distinctPoints() const;
  // Hands the merges from `active` clusters on to the scan loop: its rows
  // over earlier slots, computed anew.
  void continueByScan(int active, int nClusters, WorkMeter& meter);
  // Whether d(1, 0) is NaN: the scan then takes it whatever else there is.
  bool firstEntryIsNaN() const { return std::isnan(Base::entry(1, 0)); }

  detail::StatisticsIndex index_;
  detail::RowTournament tournament_;
  // Rows caching each column, stale ones too. A list emptied gives its
  // block back: a slot's list of a popular cluster would otherwise hold its
  // largest block for good, long after the cluster merged (the blocks grew
  // fivefold over their contents by the last merges).
  detail::ColumnLists holders_;
  HugePageVector<int> holdersAtCompaction_;
  HugePageVector<std::uint32_t> stamp_;
  std::uint32_t stampNow_ = 0;
  HugePageVector<std::uint32_t> holderStamp_;  // of the column lists' compaction
  std::uint32_t holderStampNow_ = 0;
  std::vector<int> touched_;
  std::vector<int> movedRows_;  // scratch of moveColumn
  HugePageVector<detail::RowSpill> spills_;  // a pool, of the rows that have one
  std::vector<int> freeSpills_;
  HugePageVector<int> spillAt_;  // each slot's spill in the pool, -1 if none
  std::vector<int> seeds_;  // of the next seeded query
  std::vector<int> candidates_;  // scratch of refillCopies, and their criteria
  std::vector<double> copyFirst_, otherFirst_;
  std::vector<int> refillRows_, candidateOrder_;  // more scratch of refillCopies
  std::vector<detail::BestNine> earlierBest_, laterBest_;
  std::vector<CopyGroup> groups_;
  std::vector<int> freeGroups_;
  HugePageVector<int> groupOf_;  // each slot's group, -1 if none
  std::int64_t firstPassEvaluations_ = 0;
  std::int64_t mergeEvaluations_ = 0;
  std::int64_t refilledRows_ = 0;
  std::int64_t rebuilds_ = 0;
  std::int64_t groupsJoined_ = 0;
  int scannedFrom_ = 0;
  // The current merge, shared by its tasks.
  detail::ClosestPair pair_{0.0, -1, -1};
  int a_ = 0, b_ = 0, last_ = 0;
  std::vector<int> fillRows_;   // rows changed, then row a
  std::vector<std::int64_t> fillEvaluations_;
  // Rows whose tournament entry is their bound, not their minimum.
  HugePageVector<char> unresolved_;
  std::int64_t windowStart_ = 0, windowScan_ = 0;
  bool mayScan_ = true;
  bool handOver_ = false;
  std::int64_t bounds_ = 0;
  // The merge (0 before the first) at which each slot's row was last
  // filled and its cluster formed: a row filled since a cluster formed
  // accounts for its entry with it.
  bool checkRows_ = false;
  int mergeIndex_ = 0;
  HugePageVector<int> filledAt_, formedAt_;
  std::string rowFault_;
};

namespace detail {

// What a query keeps for one row: its cache, from which it decides which
// boxes to skip, and the criteria it computed.
template <class Loop, class Cache>
struct NearestRow {
  Loop& loop;
  Cache& cache;
  double* value;
  int row;
  std::int64_t evaluations = 0;
  std::int64_t bounds = 0;
  bool seeded = false;  // the cache held entries before the query

  double enough() const {
    constexpr int kCached = Cache::kCached;
    return cache.count < kCached ? std::numeric_limits<double>::infinity() : value[kCached - 1];
  }
  bool prunes(double bound, int column) {
    constexpr int kCached = Cache::kCached;
    if (cache.count < kCached) return false;
    if (better(bound, column, value[kCached - 1], cache.column[kCached - 1])) return false;
    // No entry in the box is better than (bound, column): the row's bound
    // takes it in, and stays a bound.
    cache.lowerBound(bound, column);
    return true;
  }
  // A run of copies apart (StatisticsIndex::visitApart).
  void copies(const int* slots, int count, int earliest, int latest, int largest) {
    const int key = loop.keyOf(row);
    const int before = loop.keyOf(earliest) < key ? earliest : -1;
    const int after = loop.keyOf(latest) > key ? latest : -1;
    evaluations +=
        loop.insertCopiesOfSides(cache, value, row, slots, count, seeded, before, after, largest);
  }
  void leaf(const int* slots, int count, bool copies) {
    if (copies) {
      evaluations += loop.insertCopies(cache, value, row, slots, count, seeded);
      return;
    }
    int columns[64];
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (slots[i] != row && !(seeded && cache.find(slots[i]) >= 0)) columns[n++] = slots[i];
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
template <class Cache>
std::int64_t IndexedLoop<Engine>::queryRow(int s, int active, Cache& h, double* value,
                                           std::int64_t& bounds, bool seeded) {
  detail::NearestRow<IndexedLoop, Cache> visitor{*this, h, value, s};
  if (seeded) {
    // The cache holds entries already; the leaves' points skip their columns.
    visitor.seeded = true;
    insertColumns(h, value, s, seeds_.data(), int(seeds_.size()));
    visitor.evaluations += std::int64_t(seeds_.size());
  } else {
    h.clear();
  }
  const detail::CriterionPoint q = point(s);
  if (!detail::queryable(q, index_.criterion())) {
    std::vector<int> all;
    all.reserve(std::size_t(active));
    for (int t = 0; t < active; ++t) all.push_back(t);
    visitor.leaf(all.data(), active, false);
  } else {
    // Every query meets the clusters apart: after the tree, when the cache
    // is full and their copies mostly need no look each; first for a
    // cluster apart itself, whose copies are among them.
    const bool apart = !detail::boundable(q, index_.criterion());
    if (apart) index_.visitApart(visitor);
    index_.nearest(q, std::numeric_limits<int>::max(), visitor);
    if (!apart) index_.visitApart(visitor);
  }
  filledAt_[std::size_t(s)] = mergeIndex_;
  bounds += visitor.bounds;
  return visitor.evaluations;
}

template <class Engine>
std::int64_t IndexedLoop<Engine>::fillRow(int s, int active, std::int64_t& bounds, bool seeded) {
  dropSpill(s);
  if (seeded) hot_[s].clear();
  const std::int64_t evaluations =
      queryRow(s, active, hot_[s], values_[s].value, bounds, seeded);
  Base::installRow(s);
  return evaluations;
}

template <class Engine>
std::int64_t IndexedLoop<Engine>::fillRowWide(int s, int active, std::int64_t& bounds) {
  detail::BasicRowCache<kCached + detail::RowSpill::kSpilled> wide;
  double wideValue[kCached + detail::RowSpill::kSpilled];
  detail::RowCache& h = hot_[s];
  double* value = values_[s].value;
  // The query starts from what the row still knows: its entries left, and
  // those of the rows that cache it, clusters near it.
  wide.clear();
  for (int i = 0; i < h.count; ++i) wide.insert(wideValue, value[i], h.column[i]);
  if (const detail::RowSpill* spill = spillIfAny(s))
    for (int i = 0; i < spill->count; ++i) wide.insert(wideValue, spill->value[i], spill->column[i]);
  seeds_.clear();
  for (int k : holders_.of(s)) {
    if (int(seeds_.size()) == kSeeds) break;
    if (k < active && wide.find(k) < 0) addSeed(k, s);
  }
  const std::int64_t evaluations = queryRow(s, active, wide, wideValue, bounds, true);
  dropSpill(s);
  h.count = std::min(wide.count, kCached);
  std::copy(wideValue, wideValue + h.count, value);
  std::copy(wide.column, wide.column + h.count, h.column);
  h.boundValue = wide.boundValue;
  h.boundColumn = wide.boundColumn;
  if (wide.count > kCached) {
    detail::RowSpill& spill = spillOf(s);
    spill.count = wide.count - kCached;
    std::copy(wideValue + kCached, wideValue + wide.count, spill.value);
    std::copy(wide.column + kCached, wide.column + wide.count, spill.column);
    spill.boundValue = wide.boundValue;
    spill.boundColumn = wide.boundColumn;
    h.boundValue = spill.value[0];
    h.boundColumn = spill.column[0];
  }
  Base::installRow(s);
  return evaluations;
}

template <class Engine>
template <class Cache>
int IndexedLoop<Engine>::insertCopies(Cache& h, double* value, int s, const int* columns,
                                      int n, bool skipHeld) const {
  // One column of each side of s by the keys gives the two values.
  int before = -1, after = -1;
  for (int i = 0; i < n && (before < 0 || after < 0); ++i) {
    const int t = columns[i];
    if (t == s) continue;
    (keys_[t] < keys_[s] ? before : after) = t;
  }
  return insertCopiesOfSides(h, value, s, columns, n, skipHeld, before, after, -1);
}

template <class Engine>
template <class Cache>
int IndexedLoop<Engine>::insertCopiesOfSides(Cache& h, double* value, int s, const int* columns,
                                             int n, bool skipHeld, int before, int after,
                                             int largest) const {
  int sides[2];
  int computed = 0;
  if (before >= 0) sides[computed++] = before;
  if (after >= 0) sides[computed++] = after;
  if (computed == 0) return 0;
  double v[2];
  Base::entriesWith(s, sides, computed, v);
  const double valueBefore = before >= 0 ? v[0] : 0.0;
  const double valueAfter = after >= 0 ? v[computed - 1] : 0.0;
  // Where neither value reaches the full cache's worst entry, no copy
  // enters, and the bound need only take both values with the largest
  // column of any copy (a column no smaller than that of the best copy
  // let go): hundreds of copies then cost no look at each.
  if (h.count == Cache::kCached) {
    const double worst = value[Cache::kCached - 1];
    const double best = std::min(v[0], v[computed - 1]);
    if (v[0] > worst && v[computed - 1] > worst) {
      if (!(best < h.boundValue || best == h.boundValue)) return computed;
      if (largest < 0 || largest == s) {
        largest = -1;
        for (int i = 0; i < n; ++i)
          if (columns[i] != s) largest = std::max(largest, columns[i]);
      }
      for (int i = 0; i < computed; ++i) h.lowerBound(v[i], largest);
      return computed;
    }
  }
  for (int i = 0; i < n; ++i) {
    const int t = columns[i];
    if (t == s || (skipHeld && h.find(t) >= 0)) continue;
    h.insert(value, keys_[t] < keys_[s] ? valueBefore : valueAfter, t);
  }
  return computed;
}

template <class Engine>
void IndexedLoop<Engine>::settleSpill(int k) {
  const int at = spillAt_[std::size_t(k)];
  if (at < 0) return;
  detail::RowSpill& spill = spills_[std::size_t(at)];
  detail::RowCache& h = hot_[k];
  double* value = values_[k].value;
  // Both are in order (moves keep them so): merged, the first kCached go to
  // the cache.
  constexpr int kAll = kCached + detail::RowSpill::kSpilled;
  double v[kAll];
  int c[kAll];
  int i = 0, j = 0, n = 0;
  while (i < h.count || j < spill.count) {
    if (j == spill.count ||
        (i < h.count && detail::better(value[i], h.column[i], spill.value[j], spill.column[j]))) {
      v[n] = value[i];
      c[n++] = h.column[i++];
    } else {
      v[n] = spill.value[j];
      c[n++] = spill.column[j++];
    }
  }
  h.count = std::min(n, kCached);
  std::copy(v, v + h.count, value);
  std::copy(c, c + h.count, h.column);
  spill.count = n - h.count;
  std::copy(v + h.count, v + n, spill.value);
  std::copy(c + h.count, c + n, spill.column);
  h.boundValue = spill.boundValue;
  h.boundColumn = spill.boundColumn;
  if (spill.count > 0) {
    h.lowerBound(spill.value[0], spill.column[0]);
  } else {
    dropSpill(k);
  }
}

template <class Engine>
void IndexedLoop<Engine>::addHolder(int c, int k) {
  holders_.push(c, k);
  int& compacted = holdersAtCompaction_[std::size_t(c)];
  const int size = holders_.size(c);
  if (size <= 2 * compacted + 16) return;
  // Drop the rows that no longer cache the column, and repeats.
  ++holderStampNow_;
  int* list = holders_.data(c);
  int kept = 0;
  for (int i = 0; i < size; ++i) {
    const int row = list[i];
    if (holderStamp_[row] != holderStampNow_ && holds(row, c)) {
      holderStamp_[row] = holderStampNow_;
      list[kept++] = row;
    }
  }
  holders_.truncate(c, kept);
  compacted = kept;
}

template <class Engine>
void IndexedLoop<Engine>::registerRow(int k) {
  const detail::RowCache& h = hot_[k];
  for (int i = 0; i < h.count; ++i) addHolder(h.column[i], k);
  if (const detail::RowSpill* spill = spillIfAny(k))
    for (int i = 0; i < spill->count; ++i) addHolder(spill->column[i], k);
}

template <class Engine>
void IndexedLoop<Engine>::forgetColumn(int c, int active, int except) {
  for (int k : holders_.of(c)) {
    if (k >= active || k == except) continue;
    detail::RowCache& h = hot_[k];
    if (h.find(c) >= 0) {
      h.remove(values_[k].value, c);
    } else if (spillAt_[std::size_t(k)] >= 0) {
      spillOf(k).remove(c);
    }
    // The row's entry in the tournament stays unless it was this one: the
    // entry it beat still tells the row's minimum against the same bound
    // (or is a copy entry), and a bound stays one as entries leave.
    if (rowMinimum_[k].column == c) touch(k);
  }
  holders_.release(c);
  holdersAtCompaction_[std::size_t(c)] = 0;
}

template <class Engine>
void IndexedLoop<Engine>::moveColumn(int from, int to, int active) {
  for (int k : holders_.of(from)) {
    if (k >= active || k == to) continue;
    detail::RowCache& h = hot_[k];
    // The same entry under a smaller column: it falls behind the entries
    // it tied with, never ahead, so the row's entry in the tournament
    // changes only if it was this one. Every bound stays one: no column
    // grew.
    if (h.find(from) >= 0) {
      detail::moveEntry(values_[k].value, h.column, h.count, from, to);
    } else if (spillAt_[std::size_t(k)] >= 0 && spillOf(k).find(from) >= 0) {
      detail::RowSpill& spill = spillOf(k);
      detail::moveEntry(spill.value, spill.column, spill.count, from, to);
    } else {
      continue;
    }
    if (rowMinimum_[k].column == from) touch(k);
    movedRows_.push_back(k);
  }
  holders_.release(from);
  holdersAtCompaction_[std::size_t(from)] = 0;
  for (int k : movedRows_) addHolder(to, k);
  movedRows_.clear();
}

template <class Engine>
void IndexedLoop<Engine>::continueByScan(int active, int nClusters, WorkMeter& meter) {
  scannedFrom_ = active;
  index_ = detail::StatisticsIndex(index_.criterion());
  holders_.clear();
  holdersAtCompaction_ = {};
  spills_ = {};
  freeSpills_ = {};
  spillAt_ = {};
  groups_ = {};
  freeGroups_ = {};
  groupOf_ = {};
  Base::keepsFilters_ = true;
  Base::filter_.resize(std::size_t(dim_));
  hot_[0].clear();
  Base::filter_[0].describe(hot_[0]);
  rowMinimum_[0] = {std::nan(""), -1};
  meter.beginPhase(Phase::Distances, std::int64_t(active) * (active - 1) / 2);
  Base::rescanRows({{0, active}}, meter);
  meter.endPhase();
  if (active <= nClusters) return;
  meter.beginPhase(Phase::Merges, std::int64_t(active) * active / 2);
  Base::mergeDown(active, nClusters, meter);
  meter.endPhase();
}

template <class Engine>
int IndexedLoop<Engine>::distinctPoints() const {
  // Points compared by their bits, through a sort of their hashes: two
  // points of one hash count once, which errs towards fewer distinct ones
  // only once in 2^64. Ward's criterion reads no variance.
  const bool ward = index_.criterion() == detail::BoundCriterion::Ward;
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(dim_));
  for (int s = 0; s < dim_; ++s) {
    const detail::CriterionPoint q = point(s);
    const double parts[] = {q.n, q.p, q.k, q.mean, ward ? 0.0 : q.var};
    std::uint64_t h = 1469598103934665603ull;
    for (double part : parts) {
      std::uint64_t bits;
      std::memcpy(&bits, &part, sizeof bits);
      h = (h ^ bits) * 1099511628211ull;
      h ^= h >> 29;
    }
    hashes[std::size_t(s)] = h;
  }
  std::sort(hashes.begin(), hashes.end());
  return int(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
}

template <class Engine>
void IndexedLoop<Engine>::rebuildIndex(int active) {
  std::vector<int> slots(static_cast<std::size_t>(active));
  for (int s = 0; s < active; ++s) slots[std::size_t(s)] = s;
  index_.build(dim_, slots, [this](int s) { return point(s); }, [this](int s) { return keys_[s]; });
  ++rebuilds_;
}

template <class Engine>
template <class Sink>
void IndexedLoop<Engine>::run(int nClusters, Sink firstSink, bool needsEveryEntry,
                              int minRowsPerTask) {
  // Items of few distinct statistics defeat the index: copies tie at the
  // same entries, every box of them is visited, and as they merge, the rows
  // caching them all run out together. Past kCopiesForScan items per
  // distinct point the scan takes the whole clustering (measured: integers
  // 0..3 in 12 values, 307 copies at 131,072 items, cluster 1.85 times
  // faster with the index, side by side; larger shares are not measured).
  if (Base::tuning_.statisticsIndex != 2 &&
      double(dim_) > kCopiesForScan * double(distinctPoints())) {
    scannedFrom_ = dim_;
    Base::runWith(nClusters, firstSink, needsEveryEntry ? minRowsPerTask : 1);
    return;
  }
  Base::keepsFilters_ = false;
  Base::prepare();
  holders_.assign(std::size_t(dim_));
  holdersAtCompaction_.assign(std::size_t(dim_), 0);
  stamp_.assign(std::size_t(dim_), 0);
  holderStamp_.assign(std::size_t(dim_), 0);
  unresolved_.assign(std::size_t(dim_), 0);
  spillAt_.assign(std::size_t(dim_), -1);
  groupOf_.assign(std::size_t(dim_), -1);
  groups_.clear();
  freeGroups_.clear();
  spills_.clear();
  freeSpills_.clear();
  filledAt_.assign(std::size_t(dim_), 0);
  formedAt_.assign(std::size_t(dim_), 0);
  stampNow_ = 1;
  WorkMeter meter(console_);
  if (needsEveryEntry) {
    const std::vector<detail::SlotRange> all{{0, dim_}};
    meter.beginPhase(Phase::Distances, std::int64_t(dim_) * (dim_ - 1) / 2);
    Base::loadRows(all, firstSink, meter, minRowsPerTask);
    meter.endPhase();
  }
  if (dim_ <= nClusters || dim_ < 2) return;
  rebuildIndex(dim_);
  {
    // Rows in tasks of neighbours, leaf by leaf: a task's queries meet the
    // same boxes and points, which stay in cache. The rows apart come
    // first, a task each, for a row that bounds no box is a pass over all
    // columns. Each query
    // reads the index and the statistics only, and writes its own row.
    std::vector<int> rows = index_.slotsByLeaf();
    int apart = int(index_.apart().size());
    if (int(rows.size()) != dim_) {
      rows.resize(std::size_t(dim_));
      for (int s = 0; s < dim_; ++s) rows[std::size_t(s)] = s;
      apart = 0;
    }
    const int rowsPerTask = 64;
    const int tasks = apart + (dim_ - apart + rowsPerTask - 1) / rowsPerTask;
    auto firstRow = [&](int task) {
      return task < apart ? task : apart + (task - apart) * rowsPerTask;
    };
    std::vector<std::int64_t> evaluations(std::size_t(tasks), 0);
    meter.beginPhase(Phase::Distances, std::int64_t(tasks) * rowsPerTask);
    runTasks(
        tasks, engine_.threads, meter,
        [&](int task) {
          const int r0 = firstRow(task);
          const int r1 = task < apart ? r0 + 1 : std::min(dim_, r0 + rowsPerTask);
          std::int64_t bounds = 0;
          for (int r = r0; r < r1; ++r)
            evaluations[std::size_t(task)] += fillRow(rows[std::size_t(r)], dim_, bounds);
        },
        [&](int first, int last) { return std::int64_t(last - first) * rowsPerTask; });
    meter.endPhase();
    for (std::int64_t e : evaluations) firstPassEvaluations_ += e;
  }
  // Where boxes do not prune (most clusters apart, or all alike) the scan
  // is cheaper: measured on the first pass, then over windows of merges.
  if (Base::tuning_.statisticsIndex != 2 && firstPassEvaluations_ > std::int64_t(dim_) * dim_ / 8) {
    continueByScan(dim_, nClusters, meter);
    return;
  }
  for (int s = 0; s < dim_; ++s) registerRow(s);

  tournament_.build(rowMinimum_);
  pair_ = tournament_.best();
  if (firstEntryIsNaN()) pair_ = {std::nan(""), 0, 1};
  mayScan_ = Base::tuning_.statisticsIndex != 2;
  handOver_ = false;
  windowStart_ = windowScan_ = 0;
  meter.beginPhase(Phase::Merges, std::int64_t(dim_ - nClusters));
  // The merges run in batches of about MergeBatches' time, each in one
  // parallel region (as the scan loop's), the calling thread polling
  // between them.
  // A merge's work is small (some hundred criteria) and runs on one
  // thread: shared by a team it took 5 to 8 times longer, idle machine or
  // busy, the threads' meetings costing more than the work.
  detail::MergeBatches batches;
  int m = dim_;
  while (m > nClusters && !handOver_) {
    const int batchEnd = batches.start(m, nClusters);
    const int before = m;
    mergeBatch(m, batchEnd, nClusters);
    batches.finished(m);
    meter.add(before - m);
    meter.pollIfDue();
  }
  meter.endPhase();
  if (handOver_) continueByScan(m, nClusters, meter);
}

template <class Engine>
void IndexedLoop<Engine>::mergeBatch(int& m, int batchEnd, int nClusters) {
  for (int next = m; next > batchEnd && next > nClusters; --next) {
    beginMerge(next);
    if (handOver_) break;
    // The rows that cannot tell their minimum any more, and row a.
    gatherRows();
    for (std::size_t i = 0; i < fillRows_.size(); ++i) fillTask(int(i));
    endMerge();
    if (checkRows_ && rowFault_.empty()) checkRows();
    m = next - 1;
  }
}

template <class Engine>
void IndexedLoop<Engine>::beginMerge(int m) {
  windowScan_ += m;
  if ((dim_ - m) % kMergesPerWindow == kMergesPerWindow - 1) {
    // Where boxes stop pruning (clusters all alike, or most apart), the
    // scan costs less. From m clusters the scan takes about m^2 criteria
    // in all, a first pass over the pairs and then some m per merge, shared
    // by its threads; at the pace of the last window the index would take
    // its work per merge times m, on one thread, each unit of it (a
    // criterion or a box bound, met at random) costing about
    // kUnitsPerScanCriterion criteria of the scan's (measured: integers
    // 0..3 in 12 values, Gaussian criterion, 131,072 items, 15 threads: 58
    // ns a unit against 30 ns a criterion per thread, the index 1.3 to 1.6
    // times slower throughout). So it hands over once that work, weighed
    // so, passes m, over the last window and on average since the first
    // merge: a run of full passes at ten million clusters (rows of
    // clusters no bound covers, merging one after another) is not worth a
    // pass over 5e13 pairs.
    const std::int64_t work = mergeEvaluations_ + bounds_;
    const std::int64_t merged = dim_ - m + 1;
    const std::int64_t weight = kUnitsPerScanCriterion * std::max(1, engine_.threads);
    if (mayScan_ && weight * (work - windowStart_) > windowScan_ && weight * work / merged > m) {
      handOver_ = true;
      return;
    }
    windowStart_ = work;
    windowScan_ = 0;
  }
  const int a = pair_.a, b = pair_.b, last = m - 1;
  const bool moved = b != last;
  a_ = a;
  b_ = b;
  last_ = last;
  if (index_.builtPoints() > 64 && (index_.treePoints() < index_.builtPoints() / 2 ||
                                    index_.insertedSinceBuild() > index_.builtPoints() / 2))
    rebuildIndex(m);
  seedMergedRow(a, b, last);
  const detail::RowCache movedRow = hot_[last];
  const detail::RowCandidates movedValues = values_[last];
  mergeIndex_ = dim_ - m + 1;
  if (moved) {
    filledAt_[std::size_t(b)] = filledAt_[std::size_t(last)];
    formedAt_[std::size_t(b)] = formedAt_[std::size_t(last)];
  }
  formedAt_[std::size_t(a)] = mergeIndex_;
  Base::applyMerge(dim_ - m, detail::MergeStep{a, b, last}, pair_.height);
  ++stampNow_;
  touched_.clear();
  stamp_[a] = stampNow_;  // row a is filled anew, not among the changed rows
  // The clusters of a and b are gone, the last one now sits at b, the
  // merged one at a. Row a has no bound until its query, so that the index
  // holds none below it meanwhile.
  index_.remove(a);
  index_.remove(b);
  if (moved) index_.relabel(last, b);
  // The copies after those that left or moved take new copy entries (the
  // last cluster's, as it moves, is row b's).
  auto touchAfter = [&](int k) {
    if (k >= 0) touch(moved && k == last ? b : k);
  };
  touchAfter(leaveGroup(a));
  touchAfter(leaveGroup(b));
  if (moved && groupOf_[std::size_t(last)] >= 0) {
    // The latest slot of all, it goes from the group's end to b's place.
    const int g = groupOf_[std::size_t(last)];
    std::vector<int>& members = groups_[std::size_t(g)].members;
    members.pop_back();
    const auto at = members.insert(std::lower_bound(members.begin(), members.end(), b), b);
    groupOf_[std::size_t(b)] = g;
    groupOf_[std::size_t(last)] = -1;
    if (at + 1 != members.end()) touch(*(at + 1));
  }
  hot_[a].clear();
  dropSpill(a);
  index_.insert(a, point(a), [this](int s) { return point(s); }, keys_[a]);
  // Rows caching a or b forget them; those caching the moved cluster hold
  // it under its new slot.
  forgetColumn(a, last, a);
  forgetColumn(b, last, b);
  if (moved) {
    moveColumn(last, b, last);
    // The moved cluster's row, without the two clusters that merged; its
    // entry with a is row a's.
    detail::RowCache& h = hot_[b];
    double* value = values_[b].value;
    h = movedRow;
    std::copy(movedValues.value, movedValues.value + kCached, value);
    h.remove(value, a);
    h.remove(value, b);
    dropSpill(b);
    std::swap(spillAt_[std::size_t(b)], spillAt_[std::size_t(last)]);
    if (spillAt_[std::size_t(b)] >= 0) {
      spillOf(b).remove(a);
      spillOf(b).remove(b);
    }
    touch(b);
  } else {
    dropSpill(last);
  }
}

template <class Engine>
void IndexedLoop<Engine>::seedMergedRow(int a, int b, int last) {
  // Clusters near a or b are near their union; a's slot is the union's,
  // b's is gone, and the last cluster moves to b.
  seeds_.clear();
  auto seed = [&](int c) {
    if (c == b || c > last) return;
    addSeed(c == last ? b : c, a);
  };
  for (int r : {a, b}) {
    for (int i = 0; i < hot_[r].count; ++i) seed(hot_[r].column[i]);
    if (const detail::RowSpill* spill = spillIfAny(r))
      for (int i = 0; i < spill->count; ++i) seed(spill->column[i]);
  }
  for (int r : {a, b})
    for (int k : holders_.of(r)) {
      if (int(seeds_.size()) >= kSeeds) return;
      seed(k);
    }
}

template <class Engine>
void IndexedLoop<Engine>::gatherRows() {
  fillRows_ = touched_;
  fillRows_.push_back(a_);
  fillEvaluations_.assign(fillRows_.size() * 2, 0);
}

template <class Engine>
void IndexedLoop<Engine>::fillTask(int i) {
  const int k = fillRows_[std::size_t(i)];
  std::int64_t& evaluations = fillEvaluations_[2 * std::size_t(i)];
  std::int64_t& bounds = fillEvaluations_[2 * std::size_t(i) + 1];
  if (k == a_) {
    evaluations = fillRow(k, last_, bounds, true);
    unresolved_[k] = 0;
  } else if (groupOf_[std::size_t(k)] >= 0) {
    unresolved_[k] = !groupMinimum(k);
  } else if (settleSpill(k), hot_[k].minimum(values_[k].value, rowMinimum_[k])) {
    unresolved_[k] = 0;
  } else {
    // The row cannot tell its minimum, but none of its entries is better
    // than its bound: the tournament takes the bound as the row's minimum
    // until it wins, and only then is the row filled again (resolveBest).
    rowMinimum_[k] = {hot_[k].boundValue, hot_[k].boundColumn};
    unresolved_[k] = 1;
  }
}

namespace detail {

// The columns a query of copies of point T meets whose entries with T may
// be below d(T, T) (every box whose bound is not above it), but the copies
// of the leaf: refillCopies then computes both criteria of each with T.
template <class Loop>
struct CopiesCandidates {
  Loop& loop;
  int copiesLeaf;
  double own;          // d(T, T)
  std::vector<int>& columns;
  std::int64_t bounds = 0;

  double enough() const { return own; }
  bool prunes(double bound, int) const { return bound > own; }
  void take(const int* slots, int count) { columns.insert(columns.end(), slots, slots + count); }
  void leaf(const int* slots, int count, bool) {
    if (count > 0 && loop.leafOfSlot(slots[0]) != copiesLeaf) take(slots, count);
  }
};

}  // namespace detail

template <class Engine>
int IndexedLoop<Engine>::copyBefore(int s) const {
  const std::vector<int>& members = groups_[std::size_t(groupOf_[std::size_t(s)])].members;
  const auto at = std::lower_bound(members.begin(), members.end(), s);
  return at == members.begin() ? -1 : *(at - 1);
}

template <class Engine>
void IndexedLoop<Engine>::eachStatistics(const std::vector<int>& members,
                                         std::vector<int>& representatives) const {
  representatives.clear();
  std::vector<detail::CriterionPoint> seen;
  for (int y : members) {
    const detail::CriterionPoint q = point(y);
    bool known = false;
    for (const detail::CriterionPoint& p : seen)
      if (std::memcmp(&p, &q, sizeof p) == 0) {
        known = true;
        break;
      }
    if (known) continue;
    seen.push_back(q);
    representatives.push_back(y);
  }
}

template <class Engine>
bool IndexedLoop<Engine>::joinGroups(int g, int other, double own) {
  const double theirOwn = groups_[std::size_t(other)].own;
  if (std::memcmp(&theirOwn, &own, sizeof own) != 0) return false;
  std::vector<int> mine, theirs;
  eachStatistics(groups_[std::size_t(g)].members, mine);
  eachStatistics(groups_[std::size_t(other)].members, theirs);
  for (int x : mine)
    for (int y : theirs) {
      const double there = engine_.slotDistance(x, y), back = engine_.slotDistance(y, x);
      mergeEvaluations_ += 2;
      if (std::memcmp(&there, &own, sizeof own) != 0 || std::memcmp(&back, &own, sizeof own) != 0)
        return false;
    }
  std::vector<int>& joining = groups_[std::size_t(other)].members;
  for (int y : joining) groupOf_[std::size_t(y)] = g;
  groups_[std::size_t(g)].members.insert(groups_[std::size_t(g)].members.end(), joining.begin(),
                                         joining.end());
  joining.clear();
  freeGroups_.push_back(other);
  return true;
}

template <class Engine>
bool IndexedLoop<Engine>::groupMinimum(int k) {
  return rowEntry(k, rowMinimum_[k]);
}

template <class Engine>
bool IndexedLoop<Engine>::rowEntry(int k, detail::RowMinimum& m) const {
  const detail::RowCache& h = hot_[k];
  const bool tells = h.minimum(values_[k].value, m);
  const int g = groupOf_[std::size_t(k)];
  const int before = g < 0 ? -1 : copyBefore(k);
  if (before < 0) {
    if (!tells) m = {h.boundValue, h.boundColumn};
    return tells;
  }
  const double own = groups_[std::size_t(g)].own;
  if (tells ? m.column < 0 || detail::better(own, before, m.value, m.column)
            : !detail::better(h.boundValue, h.boundColumn, own, before)) {
    m = {own, before};
    return true;
  }
  if (!tells) m = {h.boundValue, h.boundColumn};
  return tells;
}

template <class Engine>
int IndexedLoop<Engine>::leaveGroup(int s) {
  const int g = groupOf_[std::size_t(s)];
  if (g < 0) return -1;
  groupOf_[std::size_t(s)] = -1;
  std::vector<int>& members = groups_[std::size_t(g)].members;
  const auto at = std::lower_bound(members.begin(), members.end(), s);
  const auto next = members.erase(at);
  const int after = next == members.end() ? -1 : *next;
  if (members.empty()) freeGroups_.push_back(g);
  return after;
}

template <class Engine>
void IndexedLoop<Engine>::refreshGroupRow(int k) {
  if (k < 0) return;
  unresolved_[k] = !groupMinimum(k);
  tournament_.update(k, rowMinimum_[k]);
}

template <class Engine>
bool IndexedLoop<Engine>::refillCopies(int w) {
  const int leaf = index_.leafOf(w);
  if (leaf < 0) return false;
  int count = 0;
  const int* members = index_.copiesIn(leaf, count);
  if (count < kCopiesFilledTogether) return false;
  // d(T, T), the same in both argument orders.
  const double own = Base::entry(w, members[0] != w ? members[0] : members[1]);
  if (std::isnan(own)) return false;
  // The copies join one group with the groups any of them is in, where
  // that keeps every entry between members d(T, T).
  int g = -1;
  for (int i = 0; i < count; ++i) {
    const int old = groupOf_[std::size_t(members[i])];
    if (old < 0 || old == g) continue;
    if (g < 0) {
      // A group left with one copy of T may hold entries other than
      // d(T, T): the copies cannot join it.
      const double groupOwn = groups_[std::size_t(old)].own;
      if (std::memcmp(&groupOwn, &own, sizeof own) != 0) return false;
      g = old;
    } else if (!joinGroups(g, old, own)) {
      // The row is filled alone; the groups stay as they are, g with the
      // groups that joined it.
      std::vector<int>& joined = groups_[std::size_t(g)].members;
      std::sort(joined.begin(), joined.end());
      for (int y : joined) refreshGroupRow(y);
      return false;
    }
  }
  if (g < 0) {
    g = takeFrom(groups_, freeGroups_);
    groups_[std::size_t(g)].members.clear();
  }
  CopyGroup& group = groups_[std::size_t(g)];
  group.own = own;
  for (int i = 0; i < count; ++i) {
    if (groupOf_[std::size_t(members[i])] == g) continue;
    groupOf_[std::size_t(members[i])] = g;
    group.members.push_back(members[i]);
  }
  // Columns apart and those the index cannot rule out, with both criteria;
  // but not those of whole rows filled since the latest copy formed, which
  // account for their entries with every copy (a group's row accounts for
  // fewer, so two groups' rows take each other's columns).
  int latestFormed = 0;
  for (int i = 0; i < count; ++i)
    latestFormed = std::max(latestFormed, formedAt_[std::size_t(members[i])]);
  candidates_.clear();
  detail::CopiesCandidates<IndexedLoop> visitor{*this, leaf, own, candidates_};
  visitor.take(index_.apart().data(), int(index_.apart().size()));
  index_.nearest(point(w), std::numeric_limits<int>::max(), visitor);
  bounds_ += visitor.bounds;
  candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                   [&](int c) {
                                     return groupOf_[std::size_t(c)] == g || accountsFor(c, latestFormed);
                                   }),
                    candidates_.end());
  std::size_t n = candidates_.size();
  copyFirst_.resize(n);
  otherFirst_.resize(n);
  Base::bothOrders(w, candidates_.data(), int(n), copyFirst_.data(), otherFirst_.data());
  mergeEvaluations_ += 2 * std::int64_t(n) + 1;
  // Groups of other statistics whose entries with T are d(T, T) too (the
  // likelihood of clusters of one shape, counted exactly) join the group
  // where all their entries with its members are; their columns leave the
  // candidates, their entries now copy entries.
  auto isOwn = [own](double v) { return std::memcmp(&v, &own, sizeof v) == 0; };
  for (std::size_t j = 0; j < n; ++j) {
    const int other = groupOf_[std::size_t(candidates_[j])];
    if (other >= 0 && other != g && isOwn(copyFirst_[j]) && isOwn(otherFirst_[j]) &&
        joinGroups(g, other, own))
      ++groupsJoined_;
  }
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (groupOf_[std::size_t(candidates_[j])] == g) continue;
    candidates_[kept] = candidates_[j];
    copyFirst_[kept] = copyFirst_[j];
    otherFirst_[kept] = otherFirst_[j];
    ++kept;
  }
  n = kept;
  candidates_.resize(n);
  std::sort(group.members.begin(), group.members.end());
  refillRows_.assign(members, members + count);
  // Row x's entry with candidate c is copyFirst if x comes first by the
  // keys, else otherFirst. With the rows and the candidates in key order,
  // a sweep up keeps the best of the candidates before each row, one down
  // those after it: each row then takes the best of its nine copies and
  // the two sweeps' nine, the nine best of all its entries, in O(rows +
  // candidates) inserts instead of their product.
  auto byKey = [this](int s, int t) { return keys_[s] < keys_[t]; };
  std::sort(refillRows_.begin(), refillRows_.end(), byKey);
  candidateOrder_.resize(n);
  for (std::size_t j = 0; j < n; ++j) candidateOrder_[j] = int(j);
  std::sort(candidateOrder_.begin(), candidateOrder_.end(), [&](int i, int j) {
    return keys_[candidates_[std::size_t(i)]] < keys_[candidates_[std::size_t(j)]];
  });
  const std::size_t rows = refillRows_.size();
  earlierBest_.resize(rows);
  laterBest_.resize(rows);
  {
    detail::BestNine best;
    best.clear();
    std::size_t j = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const int key = keys_[refillRows_[r]];
      for (; j < n && keys_[candidates_[std::size_t(candidateOrder_[j])]] < key; ++j) {
        const int i = candidateOrder_[j];
        best.insert(best.value, otherFirst_[std::size_t(i)], candidates_[std::size_t(i)]);
      }
      earlierBest_[r] = best;
    }
    best.clear();
    j = n;
    for (std::size_t r = rows; r-- > 0;) {
      const int key = keys_[refillRows_[r]];
      for (; j > 0 && keys_[candidates_[std::size_t(candidateOrder_[j - 1])]] > key; --j) {
        const int i = candidateOrder_[j - 1];
        best.insert(best.value, copyFirst_[std::size_t(i)], candidates_[std::size_t(i)]);
      }
      laterBest_[r] = best;
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const int x = refillRows_[r];
    detail::RowCache& h = hot_[x];
    double* value = values_[x].value;
    // An entry the query ruled out lies above d(T, T).
    h.clear();
    h.boundValue = own;
    h.boundColumn = 0;
    dropSpill(x);
    for (const detail::BestNine* part : {&earlierBest_[r], &laterBest_[r]})
      for (int i = 0; i < part->count; ++i) h.insert(value, part->value[i], part->column[i]);
    Base::installRow(x);
    filledAt_[std::size_t(x)] = mergeIndex_;
    ++refilledRows_;
    registerRow(x);
  }
  // The copies absorbed kept their rows, but some take a later copy entry.
  for (int y : group.members) refreshGroupRow(y);
  return true;
}

template <class Engine>
void IndexedLoop<Engine>::resolveBest() {
  for (int w = tournament_.bestRow(); w >= 0 && unresolved_[w]; w = tournament_.bestRow()) {
    if (refillCopies(w) && !unresolved_[w]) continue;
    // Filled alone, a copy's row holds its entries with the other copies
    // again.
    if (groupOf_[std::size_t(w)] >= 0) refreshGroupRow(leaveGroup(w));
    std::int64_t bounds = 0;
    mergeEvaluations_ += fillRowWide(w, last_, bounds);
    bounds_ += bounds;
    ++refilledRows_;
    unresolved_[w] = 0;
    registerRow(w);
    tournament_.update(w, rowMinimum_[w]);
  }
}

template <class Engine>
void IndexedLoop<Engine>::checkRows() {
  // Whether row k accounts for its entry e with c, as a true cached or
  // spilled entry, by its bound, or as a copy by its copy entry; a cached
  // or spilled entry that is not true is a fault of its own.
  auto accounted = [this](int k, int c, double e, std::string& fault) {
    const detail::RowCache& h = hot_[k];
    const int i = h.find(c);
    const detail::RowSpill* spill = spillIfAny(k);
    const int j = spill != nullptr ? spill->find(c) : -1;
    if (i >= 0 || j >= 0) {
      const double held = i >= 0 ? values_[k].value[i] : spill->value[j];
      if (std::memcmp(&e, &held, sizeof e) != 0)
        fault = "merge " + std::to_string(mergeIndex_) + ", row " + std::to_string(k) +
                ", column " + std::to_string(c) + (i >= 0 ? ": cached" : ": spilled") +
                " entry " + std::to_string(e);
      // A spilled entry is no better than the cache's bound.
      if (i >= 0) return true;
    }
    const int g = groupOf_[std::size_t(k)];
    if (g >= 0 && groupOf_[std::size_t(c)] == g && c < k) {
      const double own = groups_[std::size_t(g)].own;
      if (std::memcmp(&e, &own, sizeof e) == 0 && c <= copyBefore(k)) return true;
    }
    if (formedAt_[std::size_t(c)] > filledAt_[std::size_t(k)]) return false;
    return std::isnan(e) || !detail::better(e, c, h.boundValue, h.boundColumn);
  };
  for (int k = 0; k < last_ && rowFault_.empty(); ++k) {
    const detail::RowCache& h = hot_[k];
    // Columns of clusters present, the row's own not among them.
    const detail::RowSpill* held = spillIfAny(k);
    for (int i = 0; i < h.count + (held != nullptr ? held->count : 0); ++i) {
      const int c = i < h.count ? h.column[i] : held->column[i - h.count];
      if (c < 0 || c >= last_ || c == k) {
        rowFault_ = "merge " + std::to_string(mergeIndex_) + ", row " + std::to_string(k) +
                    " holds column " + std::to_string(c);
        return;
      }
    }
    // The row enters the tournament with its minimum, or its bound.
    detail::RowMinimum told;
    const bool tells = rowEntry(k, told);
    const detail::RowMinimum& entered = rowMinimum_[k];
    if (tells == bool(unresolved_[k]) || told.column != entered.column ||
        std::memcmp(&told.value, &entered.value, sizeof told.value) != 0) {
      rowFault_ = "merge " + std::to_string(mergeIndex_) + ", row " + std::to_string(k) +
                  " entered the tournament with another entry";
      return;
    }
    const int g = groupOf_[std::size_t(k)];
    const int before = g < 0 ? -1 : copyBefore(k);
    if (before >= 0) {
      const double e = Base::entry(k, before);
      if (groupOf_[std::size_t(before)] != g ||
          std::memcmp(&e, &groups_[std::size_t(g)].own, sizeof e) != 0) {
        rowFault_ = "merge " + std::to_string(mergeIndex_) + ", row " + std::to_string(k) +
                    ": copy entry with " + std::to_string(before) + " is not d(T, T)";
        return;
      }
    }
    for (int c = 0; c < last_ && rowFault_.empty(); ++c) {
      if (c == k) continue;
      const double e = Base::entry(k, c);
      // A whole row accounts for every cluster present at its fill; a
      // group's row may leave an entry to the other row.
      const bool known = formedAt_[std::size_t(c)] <= filledAt_[std::size_t(k)];
      if (accounted(k, c, e, rowFault_) || !rowFault_.empty()) continue;
      if (g < 0 ? !known : accounted(c, k, e, rowFault_) || !rowFault_.empty()) continue;
      rowFault_ = "merge " + std::to_string(mergeIndex_) + ", row " + std::to_string(k) +
                  ", column " + std::to_string(c) + ": above entry " + std::to_string(e);
    }
  }
}

template <class Engine>
void IndexedLoop<Engine>::endMerge() {
  for (std::size_t i = 0; i < fillRows_.size(); ++i) {
    const int k = fillRows_[i];
    mergeEvaluations_ += fillEvaluations_[2 * i];
    bounds_ += fillEvaluations_[2 * i + 1];
    // Other rows took new columns only from moves, which registered them.
    if (k == a_ || (k == b_ && b_ != last_)) registerRow(k);
    tournament_.update(k, rowMinimum_[k]);
  }
  tournament_.update(last_, {std::nan(""), -1});
  resolveBest();
  pair_ = tournament_.best();
  // The scan starts from d(1, 0): a NaN there is never replaced.
  if (last_ >= 2 && firstEntryIsNaN()) pair_ = {std::nan(""), 0, 1};
}

#endif
