// Base clustering engine: the storage every engine shares, the per-item
// statistics pass, and clustering by Ward's sum-of-squares criterion down to
// nClusters clusters with the mixture parameters derived from them. Also the
// agglomeration loop that all three engines run (Agglomerator, below).
//
// Slots: the per-cluster arrays and the table are indexed by slot 0 .. dim-1.
// After Init slot i holds item i; during agglomeration the m active clusters
// always occupy slots 0 .. m-1 (the last one moves into the slot freed by a
// merge).
//
// Table: dist[r][c], 0 <= c <= r <= dim-2, is the dissimilarity between slot
// r+1 and slot c, so slot s > t finds d(s, t) at dist[s-1][t]. The rows lie
// one after the other in a single allocation (row r at offset r(r+1)/2), so
// that the column walks of the agglomeration stay within few pages.
#ifndef KORVANTHEL_HCLUSTORIGINAL_H
#define KORVANTHEL_HCLUSTORIGINAL_H

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "console.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// Releases arrays allocated with array new and clears the pointers, so that
// a constructor's cleanup and the destructor can share one release().
template <class... T>
void releaseArrays(T*&... arrays) {
  ((delete[] arrays, arrays = nullptr), ...);
}

// Blocks smaller than this gain nothing from huge pages.
constexpr std::size_t kHugePageAdviceMinBytes = std::size_t(8) << 20;

// Asks the kernel for huge pages behind memory about to be written for the
// first time. With 4 kB pages a column walk through a large table misses the
// TLB at every row, and first touch costs some 250,000 page faults per GB.
// Advice only: nothing changes where it is not supported.
void adviseHugePages(void* start, std::size_t bytes);

// Square root of a variance; a variance pushed below zero by rounding in the
// one-pass formula counts as 0, NaN stays NaN.
inline double sqrtVariance(double v) { return std::sqrt(v < 0.0 ? 0.0 : v); }

// Mean and population variance of two groups pooled, with weights w1 and w2
// (counts as doubles) and w their integer sum as a double. Every engine
// pools, and the Gaussian and Ward criteria combine, through this one
// formula, so all of them round alike.
struct PooledMoments {
  double mean;
  double var;
};
inline PooledMoments poolMoments(double w1, double mean1, double var1, double w2, double mean2,
                                 double var2, double w) {
  double mean = (w1 * mean1 + w2 * mean2) / w;
  double var = (((w2 * var2 + w1 * var1) + (w2 * (mean2 - mean)) * (mean2 - mean)) +
                (w1 * (mean1 - mean)) * (mean1 - mean)) /
               w;
  return {mean, var};
}

// Observation counts of clusters. A cluster pools the counts of its items,
// which together can pass 2^31 when the items are the rows of a sparse
// matrix of that many cells; an item's own count always fits an int.
using ClusterCount = std::int64_t;

// What the statistics pass needs of each item, for observations read
// elsewhere (from a sparse matrix, say) rather than copied in: item i has
// count[i] observations, nonZero[i] of them other than 0, whose sum and sum
// of squares, each added up from +0.0 in the item's order, are sum[i] and
// sumOfSquares[i]. Sums over the non-zero observations alone are those of
// all observations bit for bit: a sum that starts at +0.0 is never -0.0, so
// adding a zero leaves it as it is.
struct ItemSums {
  std::vector<int> count;
  std::vector<int> nonZero;
  std::vector<double> sum;
  std::vector<double> sumOfSquares;

  explicit ItemSums(int items = 0)
      : count(std::size_t(items)), nonZero(std::size_t(items)), sum(std::size_t(items)),
        sumOfSquares(std::size_t(items)) {}
  int items() const { return int(count.size()); }
  // Bytes the sums of n items take.
  static double bytes(int n) { return double(n) * (2.0 * sizeof(int) + 2.0 * sizeof(double)); }
};

template <class Engine>
class Agglomerator;

namespace detail {
// Minimum of one table row as the row-major scan with "<=" sees it: the last
// column holding the smallest non-NaN value, or column -1 when every entry
// is NaN.
struct RowMinimum {
  double value;
  int column;
};
}  // namespace detail

class hclustOriginal {
 public:
  // With tableInMatrix, a dim x dim column-major matrix of the caller's, the
  // table's rows lie in its strictly upper triangle (row r, slot r+1's, is
  // column r+1 above the diagonal) instead of an allocation of the engine's,
  // and Init also writes every entry into the lower triangle, which the
  // agglomeration never touches: the matrix ends up holding the items'
  // dissimilarities below the diagonal.
  hclustOriginal(int nObs, int dim, int nClusters, double* tableInMatrix = nullptr);
  ~hclustOriginal();
  hclustOriginal(const hclustOriginal&) = delete;
  hclustOriginal& operator=(const hclustOriginal&) = delete;

  // Ward merge cost of clusters (nP, mP, vP) and (nQ, mQ, vQ).
  double distance(double nP, double mP, double vP, double nQ, double mQ, double vQ);
  void Init(double* x, int* itemOffsets);
  // Init for items given by their sums: the statistics and the table as Init
  // makes them from the same observations, without a copy of them (the
  // engine is constructed with nObs = 0, and nObs becomes their count).
  void InitFromSums(const ItemSums& sums);
  void CAH();
  void compute_phi();

  // Where Init, CAH and compute_phi report interrupts and progress.
  void setConsole(Console* target) { console = target; }
  // How many threads Init and CAH use; results do not depend on it.
  void setThreads(int count);

  // After CAH: frees the table, whose contents are then of no use (a table
  // in the caller's matrix is only let go of).
  void releaseTable();
  // Puts every item back into its own slot (slot i holds item i, as after
  // Init), so that pairDistance gives the table entries Init computed.
  void resetToItems();
  // The engine's criterion between the clusters in slots later > earlier:
  // after Init or resetToItems, the dissimilarity of those two items as the
  // table holds it. Each engine has its own (none of them is virtual).
  double pairDistance(int later, int earlier) { return slotDistance(later, earlier); }

  // Bytes the arrays of an engine of this class take (its footprint).
  static double footprint(double nObs, int dim, int nClusters);

  // The fields are the interface of this class: callers read phi, membership
  // and the active cluster statistics directly. nObs is the length of data,
  // or, after InitFromSums, the count of the observations that data never
  // held.
  std::int64_t nObs;
  int dim;
  int nClusters;
  double* phi;
  double* data;
  double* clusterMean;
  double* clusterVar;
  ClusterCount* clusterSize;
  double* itemMean;
  double* itemVar;
  int* itemSize;
  int* offsets;
  double** dist;
  double* newDist;
  double** membership;

 protected:
  template <class Engine>
  friend class Agglomerator;

  // Copies the input and computes count, mean and one-pass population
  // variance per item into the cluster and item arrays. Given nZero and nPos
  // (per-slot arrays), zeros are counted apart and the mean and variance
  // cover the non-zero observations only.
  void statisticsPass(const double* x, const int* itemOffsets, ClusterCount* nZero = nullptr,
                      ClusterCount* nPos = nullptr);
  // The statistics pass from sums: counts and sums into the cluster arrays
  // (zero and non-zero counts too, given nZero and nPos), then
  // finishStatistics.
  void loadSums(const ItemSums& sums, ClusterCount* nZero = nullptr,
                ClusterCount* nPos = nullptr);
  // The end of the pass: clusterSize holds the counts and clusterMean and
  // clusterVar the sums of the observations and of their squares; turns the
  // sums into mean and one-pass variance (over the non-zero observations
  // when nPos is given) and copies the statistics into the item arrays.
  void finishStatistics(const ClusterCount* nPos);

  // Fills the table from Engine::slotDistance(later slot, earlier slot) and
  // caches every row's minimum for the agglomeration.
  template <class Engine>
  void fillTable(Engine& engine);
  // fillTable for a table in the caller's matrix: the entries also go below
  // its diagonal, and the diagonal is 0.
  template <class Engine, class Units>
  void fillTableAndMirror(Engine& engine, const std::vector<int>& taskStart, WorkMeter& meter,
                          Units units);
  static constexpr int kMirrorTileColumns = 64;

  // Hooks of the agglomeration loop, for 0-based slots; each engine has its
  // own set of the same names.
  void recordMerge(int, int, int, double) {}
  void poolInto(int a, int b);
  double slotDistance(int first, int second) {
    return distance(double(clusterSize[first]), clusterMean[first], clusterVar[first],
                    double(clusterSize[second]), clusterMean[second], clusterVar[second]);
  }
  void moveSlot(int from, int to);

  // The rescan of the whole active table that the cached search reproduces.
  void CAHLiteral();

  Console* console;
  int threads = 1;
  // How finely the work is cut for the threads: merges over fewer than two
  // blocks of minSlotsPerBlock slots run on one thread, and the table is
  // filled in tasks of about fillTaskEntries entries. Any values give the
  // same results; the tests cut finely to exercise the blocks.
  int minSlotsPerBlock = 256;
  std::int64_t fillTaskEntries = std::int64_t(1) << 15;
  // The caller's matrix the table lives in, or nullptr.
  double* tableMatrix = nullptr;
  // rowMinimum[s]: the minimum of slot s's table row (s >= 1), written by
  // fillTable and kept up to date by the agglomeration.
  std::vector<detail::RowMinimum> rowMinimum;

 private:
  void release();
};

namespace detail {

// The pair of slots a < b a step merges, and the dissimilarity it merges at.
// b = -1 stands for no pair found.
struct ClosestPair {
  double height;
  int a;
  int b;
};

inline void prefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 1);
#else
  (void)address;
#endif
}

// One step of that scan: entry v at `column`, met after every earlier column.
inline void scanEntry(RowMinimum& best, double v, int column) {
  if (best.column < 0 ? !std::isnan(v) : v <= best.value) best = {v, column};
}

inline RowMinimum scanRow(const double* row, int length) {
  RowMinimum best{std::nan(""), -1};
  for (int c = 0; c < length; ++c) scanEntry(best, row[c], c);
  return best;
}

// Row minimum after entry `column` of the row changed to v, when the old
// minimum lies elsewhere in the row and so is still there.
inline void foldEntry(RowMinimum& best, double v, int column) {
  if (std::isnan(v)) return;
  if (best.column < 0 || v < best.value || (v == best.value && column > best.column))
    best = {v, column};
}

// Folds the best pair of a later block of rows into the best of the rows
// before it: the later one wins ties, as in the row-major scan.
inline void combinePairs(ClosestPair& best, const ClosestPair& later) {
  if (later.b >= 0 && (best.b < 0 || later.height <= best.height)) best = later;
}

}  // namespace detail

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

// The agglomeration loop shared by all engines, on 0-based slots. Engine
// supplies recordMerge(step, a, b, height), poolInto(a, b),
// slotDistance(first, second) and moveSlot(from, to), and the row minima
// its fillTable cached.
//
// The fast loop keeps every row's minimum and after a merge rescans only
// the rows whose minimum it may have lost; the literal loop rescans the
// whole active triangle at every step. Both choose the same pair at every
// step: the last minimal entry of the row-major scan from d(1, 0), where a
// NaN is taken only when it is d(1, 0) itself.
//
// A merge's work is one distance from the merged cluster to each other
// slot k: the entry of row a for k < a, column a of row k for k > a. The
// fast loop cuts the slots into contiguous blocks, one per thread; each
// block updates its entries and rows, the part of row a's minimum in its
// columns, and the best pair among its rows. Blocks are then combined in
// slot order with the scan's tie rule (the later wins), so that every
// decision is that of the one-thread scan whatever the number of blocks.
template <class Engine>
class Agglomerator {
 public:
  Agglomerator(Engine& engine, Console* console)
      : engine_(engine), dist_(engine.dist), newDist_(engine.newDist), dim_(engine.dim),
        console_(console), rowMinimum_(engine.rowMinimum) {}

  void run(int nClusters);
  void runLiteral(int nClusters);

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

  // The textbook order of one merge's updates, on 1-based positions: all
  // new distances first, then the move of position m into b, then the
  // table's rows and columns.
  void literalUpdate(int m, int a, int b);

  static constexpr int kPrefetchRows = 16;
  static constexpr int kBlocksPerThread = 4;
  static constexpr int kMergesPerLoadCheck = 256;

  Engine& engine_;
  double** dist_;
  double* newDist_;
  int dim_;
  Console* console_;
  std::vector<detail::RowMinimum>& rowMinimum_;
};

// Runs task(0) .. task(tasks-1) on up to `threads` threads, in batches of
// about one polling period of work, units(first, last) being the work of
// tasks first .. last-1. Between batches the calling thread reports the
// work to meter, which polls for interrupts: only that thread ever talks to
// the host, and it does so several times a second.
template <class Task, class Units>
void runTasks(int tasks, int threads, WorkMeter& meter, Task task, Units units) {
  if (tasks <= 0) return;
  const std::int64_t perTask = std::max<std::int64_t>(1, units(0, tasks) / tasks);
  const int batch = int(std::max<std::int64_t>(
      1, std::min<std::int64_t>(tasks, WorkMeter::kDefaultPeriod / perTask)));
  threads = threadsWorthStarting(threads, 1);
  for (int first = 0; first < tasks; first += batch) {
    const int last = std::min(tasks, first + batch);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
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

template <class Engine>
void hclustOriginal::fillTable(Engine& engine) {
  const int n = dim;
  rowMinimum.assign(std::size_t(n), detail::RowMinimum{std::nan(""), -1});
  if (n < 2) return;
  // Tasks of consecutive rows, each about fillTaskEntries entries: small
  // enough to balance the threads, large enough that scheduling costs
  // nothing.
  const std::vector<int> taskStart =
      taskBounds(n - 1, fillTaskEntries, [](int r) { return std::int64_t(r) + 1; });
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
  detail::ClosestPair best{std::nan(""), -1, -1};
  for (int s = begin; s < end; ++s) {
    const detail::RowMinimum& rm = rowMinimum_[s];
    if (rm.column >= 0 && (best.b < 0 || rm.value <= best.height)) best = {rm.value, rm.column, s};
  }
  return best;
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
      newDist_[k] = v;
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
    newDist_[k] = v;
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
    const int maxBlocks = slots / std::max(1, engine_.minSlotsPerBlock);
    const int blockCount = engine_.threads <= 1
                               ? 1
                               : std::max(1, std::min(kBlocksPerThread * engine_.threads, maxBlocks));
    blocks.resize(std::size_t(blockCount));
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (blockCount > 1 && team > 1)
#endif
    for (int block = 0; block < blockCount; ++block) {
      blocks[block] = updateBlock(step, blockBound(step, blockCount, block),
                                  blockBound(step, blockCount, block + 1));
    }
    pair = combineBlocks(step, blocks);
    std::int64_t work = m;
    for (const BlockResult& block : blocks) work += block.rescanned;
    meter.add(work);
    // Other programs come and go: the team follows what they leave free.
    if ((dim_ - m) % kMergesPerLoadCheck == 0)
      team = threadsWorthStarting(engine_.threads, blockCount > 1 ? team : 1);
  }
  meter.endPhase();
}

template <class Engine>
void Agglomerator<Engine>::literalUpdate(int m, int a, int b) {
  // d(p, q) for positions p > q is dist[p-2][q-1].
  double** dist = dist_;
  double* newDist = newDist_;
  std::vector<int> others;
  others.reserve(std::size_t(m));
  for (int p = 1; p <= m; ++p)
    if (p != a && p != b) others.push_back(p);
  for (int p : others) newDist[p - 1] = engine_.slotDistance(p - 1, a - 1);
  if (b != m) engine_.moveSlot(m - 1, b - 1);
  for (int q = 1; q <= a - 1; ++q) dist[a - 2][q - 1] = newDist[q - 1];
  for (int p = a + 1; p <= m - 1; ++p) dist[p - 2][a - 1] = newDist[p - 1];
  if (b != m) {
    for (int q = 1; q <= a - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int q = a + 1; q <= b - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int p = b + 1; p <= m - 1; ++p) dist[p - 2][b - 1] = dist[m - 2][p - 1];
  }
}

template <class Engine>
void Agglomerator<Engine>::runLiteral(int nClusters) {
  if (dim_ <= nClusters) return;
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Merges, std::int64_t(dim_) * dim_ / 2);
  for (int m = dim_; m > nClusters; --m) {
    // Positions a < b are 1-based: the row-major scan with "<=" from
    // dist[0][0], the last minimal entry winning.
    double min = dist_[0][0];
    int a = 1, b = 2;
    for (int r = 0; r <= m - 2; ++r) {
      const double* rowR = dist_[r];
      for (int c = 0; c <= r; ++c) {
        if (rowR[c] <= min) {
          min = rowR[c];
          a = c + 1;
          b = r + 2;
        }
      }
    }
    engine_.recordMerge(dim_ - m, a - 1, b - 1, min);
    engine_.poolInto(a - 1, b - 1);
    literalUpdate(m, a, b);
    meter.add(m + std::int64_t(m) * (m - 1) / 2);
  }
  meter.endPhase();
}

#endif
