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
#include <cstdint>
#include <vector>

#include "console.h"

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

class hclustOriginal {
 public:
  hclustOriginal(int nObs, int dim, int nClusters);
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

  // Fills the table from Engine::slotDistance(later slot, earlier slot).
  template <class Engine>
  void fillTable(Engine& engine);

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

 private:
  void release();
};

namespace detail {

// Minimum of one table row as the row-major scan with "<=" sees it: the last
// column holding the smallest non-NaN value, or column -1 when every entry
// is NaN.
struct RowMinimum {
  double value;
  int column;
};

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

// The agglomeration loop shared by all engines, on 0-based slots. Engine
// supplies recordMerge(step, a, b, height), poolInto(a, b),
// slotDistance(first, second) and moveSlot(from, to).
//
// The fast loop caches every row's minimum and after a merge rescans only
// the rows whose minimum it may have lost; the literal loop rescans the
// whole active triangle at every step. Both choose the same pair at every
// step: the last minimal entry of the row-major scan from d(1, 0), where a
// NaN is taken only when it is d(1, 0) itself.
//
// The steps work on explicit ranges of rows, so that a block of rows can be
// handled apart from the others.
template <class Engine>
class Agglomerator {
 public:
  Agglomerator(Engine& engine, Console* console)
      : engine_(engine), dist_(engine.dist), newDist_(engine.newDist), dim_(engine.dim),
        console_(console) {}

  void run(int nClusters);
  void runLiteral(int nClusters);

 private:
  // One merge: slots a < b, and the last active slot, which moves into b.
  struct Step {
    int a;
    int b;
    int last;
  };

  // d(slot, t) for t < slot is row(slot)[t].
  double* row(int slot) const { return dist_[slot - 1]; }

  // Caches the minima of the rows of slots [begin, end).
  void scanRows(int begin, int end);
  // The closest pair among the cached minima of the rows of slots
  // [begin, end).
  detail::ClosestPair closestInRows(int begin, int end) const;
  // The closest pair of the m active slots.
  detail::ClosestPair closestPair(int m) const;
  // The last slot's cluster and its table entries left of b take slot b.
  void moveLastInto(const Step& step);
  // The merged cluster's dissimilarities to the slots left of a: row a.
  void updateRowOfA(const Step& step);
  // Column a (and column b, for the moved cluster) of the rows of slots
  // [begin, end), all right of a, with their minima. Returns the entries
  // rescanned.
  std::int64_t updateRowsBelowA(const Step& step, int begin, int end);

  // The textbook order of one merge's updates, on 1-based positions: all
  // new distances first, then the move of position m into b, then the
  // table's rows and columns.
  void literalUpdate(int m, int a, int b);

  static constexpr int kPrefetchRows = 16;

  Engine& engine_;
  double** dist_;
  double* newDist_;
  int dim_;
  Console* console_;
  // rowMinimum_[s] is the cached minimum of slot s's row (s >= 1).
  std::vector<detail::RowMinimum> rowMinimum_;
};

template <class Engine>
void hclustOriginal::fillTable(Engine& engine) {
  WorkMeter meter(console);
  meter.beginPhase(Phase::Distances, std::int64_t(dim) * (dim - 1) / 2);
  for (int r = 0; r + 1 < dim; ++r) {
    double* row = dist[r];
    for (int c = 0; c <= r; ++c) row[c] = engine.slotDistance(r + 1, c);
    meter.add(r + 1);
  }
  meter.endPhase();
}

template <class Engine>
void Agglomerator<Engine>::scanRows(int begin, int end) {
  for (int s = begin; s < end; ++s) rowMinimum_[s] = detail::scanRow(row(s), s);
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
detail::ClosestPair Agglomerator<Engine>::closestPair(int m) const {
  // The scan starts from d(1, 0): a NaN there is never replaced.
  double first = dist_[0][0];
  if (std::isnan(first)) return {first, 0, 1};
  return closestInRows(1, m);
}

template <class Engine>
void Agglomerator<Engine>::moveLastInto(const Step& step) {
  const int a = step.a, b = step.b, last = step.last;
  if (b == last) return;
  engine_.moveSlot(last, b);
  const double* from = row(last);
  double* to = row(b);
  for (int t = 0; t < a; ++t) to[t] = from[t];
  for (int t = a + 1; t < b; ++t) to[t] = from[t];
}

template <class Engine>
void Agglomerator<Engine>::updateRowOfA(const Step& step) {
  const int a = step.a;
  if (a == 0) return;
  double* rowA = row(a);
  detail::RowMinimum minimum{std::nan(""), -1};
  for (int t = 0; t < a; ++t) {
    double v = engine_.slotDistance(t, a);
    newDist_[t] = v;
    rowA[t] = v;
    detail::scanEntry(minimum, v, t);
  }
  rowMinimum_[a] = minimum;
}

template <class Engine>
std::int64_t Agglomerator<Engine>::updateRowsBelowA(const Step& step, int begin, int end) {
  const int a = step.a, b = step.b, last = step.last;
  const bool moved = b != last;
  const double* lastRow = row(last);
  std::int64_t rescanned = 0;
  // Row b now holds the last row's columns left of b except a; the last
  // row's minimum stays the minimum there unless it sat in column a or right
  // of b.
  const detail::RowMinimum movedMinimum = rowMinimum_[last];
  const bool movedMinimumKept =
      movedMinimum.column < 0 || (movedMinimum.column < b && movedMinimum.column != a);
  for (int p = begin; p < end; ++p) {
    double* rowP = row(p);
    // A column walk touches a new cache line (for long rows a new page) at
    // every row; fetch a few rows ahead while this distance computes.
    if (p + kPrefetchRows < last) {
      const double* ahead = row(p + kPrefetchRows);
      detail::prefetchLine(ahead + a);
      if (moved && p + kPrefetchRows > b) detail::prefetchLine(ahead + b);
    }
    // The values do not depend on where a cluster sits, so computing them
    // after the move is safe.
    double v = engine_.slotDistance(p, a);
    newDist_[p] = v;
    rowP[a] = v;
    const bool columnB = moved && p > b;
    if (columnB) rowP[b] = lastRow[p];
    detail::RowMinimum& rm = rowMinimum_[p];
    if (p == b) {
      if (movedMinimumKept) {
        rm = movedMinimum;
        detail::foldEntry(rm, rowP[a], a);
      } else {
        rm = detail::scanRow(rowP, p);
        rescanned += p;
      }
      continue;
    }
    // The old minimum sat in a changed column: the new value there is still
    // the minimum if it is no larger (no later column held the old value);
    // otherwise only a rescan can tell.
    const int changedMinimum = rm.column == a ? a : (columnB && rm.column == b ? b : -1);
    if (changedMinimum >= 0) {
      double changed = rowP[changedMinimum];
      if (changed <= rm.value) {
        rm = {changed, changedMinimum};
      } else {
        rm = detail::scanRow(rowP, p);
        rescanned += p;
        continue;
      }
    }
    // Fold in the new entries, a before b, as the scan would meet them.
    if (changedMinimum != a) detail::foldEntry(rm, rowP[a], a);
    if (columnB && changedMinimum != b) detail::foldEntry(rm, rowP[b], b);
  }
  return rescanned;
}

template <class Engine>
void Agglomerator<Engine>::run(int nClusters) {
  if (dim_ <= nClusters) return;
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Merges, std::int64_t(dim_) * dim_ / 2);
  rowMinimum_.assign(std::size_t(dim_), detail::RowMinimum{std::nan(""), -1});
  scanRows(1, dim_);
  for (int m = dim_; m > nClusters; --m) {
    const detail::ClosestPair pair = closestPair(m);
    const Step step{pair.a, pair.b, m - 1};
    engine_.recordMerge(dim_ - m, step.a, step.b, pair.height);
    engine_.poolInto(step.a, step.b);
    moveLastInto(step);
    updateRowOfA(step);
    std::int64_t work = m + updateRowsBelowA(step, step.a + 1, step.last);
    meter.add(work);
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
