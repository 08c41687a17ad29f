// Base clustering engine: the storage every engine shares, the per-item
// statistics pass, and clustering by Ward's sum-of-squares criterion down to
// nClusters clusters with the mixture parameters derived from them.
//
// Slots: the per-cluster arrays and the table are indexed by slot 0 .. dim-1.
// After Init slot i holds item i; during agglomeration the m active clusters
// always occupy slots 0 .. m-1 (the last one moves into the slot freed by a
// merge). Positions, used in the loop, are slots + 1.
//
// Table: dist[r][c], 0 <= c <= r <= dim-2, is the dissimilarity between slot
// r+1 and slot c. The rows lie one after the other in a single allocation
// (row r at offset r(r+1)/2), so that the column walks of the agglomeration
// stay within few pages.
#ifndef KORVANTHEL_HCLUSTORIGINAL_H
#define KORVANTHEL_HCLUSTORIGINAL_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "console.h"

// Releases arrays allocated with array new and clears the pointers, so that
// a constructor's cleanup and the destructor can share one release().
template <class... T>
void releaseArrays(T*&... arrays) {
  ((delete[] arrays, arrays = nullptr), ...);
}

// Asks the kernel for huge pages behind memory about to be written for the
// first time. With 4 kB pages a column walk through a large table misses the
// TLB at every row, and first touch costs some 250,000 page faults per GB.
// Advice only: nothing changes where it is not supported.
void adviseHugePages(void* start, std::size_t bytes);

// Square root of a variance; a variance pushed below zero by rounding in the
// one-pass formula counts as 0, NaN stays NaN.
inline double sqrtVariance(double v) { return std::sqrt(v < 0.0 ? 0.0 : v); }

class hclustOriginal {
 public:
  hclustOriginal(int nObs, int dim, int nClusters);
  ~hclustOriginal();
  hclustOriginal(const hclustOriginal&) = delete;
  hclustOriginal& operator=(const hclustOriginal&) = delete;

  // Ward merge cost of clusters (nP, mP, vP) and (nQ, mQ, vQ).
  double distance(double nP, double mP, double vP, double nQ, double mQ, double vQ);
  void Init(double* x, int* itemOffsets);
  void CAH();
  void compute_phi();

  // Where Init, CAH and compute_phi report interrupts and progress.
  void setConsole(Console* target) { console = target; }

  // The fields are the interface of this class: callers read phi, membership
  // and the active cluster statistics directly.
  int nObs;
  int dim;
  int nClusters;
  double* phi;
  double* data;
  double* clusterMean;
  double* clusterVar;
  int* clusterSize;
  double* itemMean;
  double* itemVar;
  int* itemSize;
  int* offsets;
  double** dist;
  double* newDist;
  double** membership;

 protected:
  // Copies the input and computes count, mean and one-pass population
  // variance per item into the cluster and item arrays.
  void statisticsPass(const double* x, const int* itemOffsets);

  // The agglomeration loop shared by all engines. Engine supplies, for
  // 0-based slots: recordMerge(step, a, b, height), poolInto(a, b),
  // mergedDistance(other, merged), moveSlot(from, to). With literalScan the
  // minimum is found by rescanning the whole active table at every step;
  // otherwise per-row minima are cached and only the rows a merge touches are
  // rescanned. Both choose the same pair at every step.
  template <class Engine>
  void agglomerate(Engine& engine, bool literalScan);

  // One merge's updates in the textbook order: all new distances first, then
  // the move of position m into b, then the table's rows and columns.
  template <class Engine>
  void literalUpdate(Engine& engine, int m, int a, int b);

  // Fills the table from Engine::pairDistance(later slot, earlier slot).
  template <class Engine>
  void fillTable(Engine& engine);

  // Ward engine hooks for agglomerate.
  void recordMerge(int, int, int, double) {}
  void poolInto(int a, int b);
  double mergedDistance(int other, int merged) {
    return distance(double(clusterSize[other]), clusterMean[other], clusterVar[other],
                    double(clusterSize[merged]), clusterMean[merged], clusterVar[merged]);
  }
  double pairDistance(int later, int earlier) { return mergedDistance(later, earlier); }
  void moveSlot(int from, int to);

  // The rescan of the whole active table that the cached search reproduces.
  void CAHLiteral() { agglomerate(*this, true); }

  Console* console;

 private:
  void release();
};

namespace detail {

// Minimum of row r of the active table as the row-major scan with "<=" sees
// it: the last column holding the smallest non-NaN value, or column -1 when
// every entry is NaN.
struct RowMinimum {
  double value;
  int column;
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

}  // namespace detail

template <class Engine>
void hclustOriginal::fillTable(Engine& engine) {
  WorkMeter meter(console);
  meter.beginPhase("distances", std::int64_t(dim) * (dim - 1) / 2);
  for (int r = 0; r + 1 < dim; ++r) {
    double* row = dist[r];
    for (int c = 0; c <= r; ++c) row[c] = engine.pairDistance(r + 1, c);
    meter.add(r + 1);
  }
  meter.endPhase();
}

template <class Engine>
void hclustOriginal::literalUpdate(Engine& engine, int m, int a, int b) {
  std::vector<int> others;
  others.reserve(std::size_t(m));
  for (int p = 1; p <= m; ++p)
    if (p != a && p != b) others.push_back(p);
  for (int p : others) newDist[p - 1] = engine.mergedDistance(p - 1, a - 1);
  if (b != m) engine.moveSlot(m - 1, b - 1);
  for (int q = 1; q <= a - 1; ++q) dist[a - 2][q - 1] = newDist[q - 1];
  for (int p = a + 1; p <= m - 1; ++p) dist[p - 2][a - 1] = newDist[p - 1];
  if (b != m) {
    for (int q = 1; q <= a - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int q = a + 1; q <= b - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int p = b + 1; p <= m - 1; ++p) dist[p - 2][b - 1] = dist[m - 2][p - 1];
  }
}

template <class Engine>
void hclustOriginal::agglomerate(Engine& engine, bool literalScan) {
  if (dim <= nClusters) return;
  const int kPrefetchRows = 16;
  WorkMeter meter(console);
  meter.beginPhase("merges", std::int64_t(dim) * dim / 2);

  // rowMin[r] caches the minimum of table row r (slot r+1).
  std::vector<detail::RowMinimum> rowMin;
  if (!literalScan) {
    rowMin.resize(dim - 1);
    for (int r = 0; r + 1 < dim; ++r) rowMin[r] = detail::scanRow(dist[r], r + 1);
  }

  for (int m = dim; m > nClusters; --m) {
    // Positions a < b (1-based) and the height, exactly as the row-major scan
    // with "<=" from dist[0][0] picks them: the last minimal entry wins and a
    // NaN is taken only when it is dist[0][0] itself.
    double min = dist[0][0];
    int a = 1, b = 2;
    std::int64_t work = m;
    if (literalScan) {
      for (int r = 0; r <= m - 2; ++r) {
        const double* row = dist[r];
        for (int c = 0; c <= r; ++c) {
          if (row[c] <= min) {
            min = row[c];
            a = c + 1;
            b = r + 2;
          }
        }
      }
      work += std::int64_t(m) * (m - 1) / 2;
    } else if (!std::isnan(min)) {
      for (int r = 0; r <= m - 2; ++r) {
        const detail::RowMinimum& rm = rowMin[r];
        if (rm.column >= 0 && rm.value <= min) {
          min = rm.value;
          a = rm.column + 1;
          b = r + 2;
        }
      }
    }

    engine.recordMerge(dim - m, a - 1, b - 1, min);
    engine.poolInto(a - 1, b - 1);
    if (literalScan) {
      literalUpdate(engine, m, a, b);
      meter.add(work);
      continue;
    }

    // Position b takes over the cluster of position m, with m's row and
    // column of the table; d(p, q) for p > q is dist[p-2][q-1].
    const double* last = dist[m - 2];
    if (b != m) {
      engine.moveSlot(m - 1, b - 1);
      double* rowB = dist[b - 2];
      for (int q = 1; q <= a - 1; ++q) rowB[q - 1] = last[q - 1];
      for (int q = a + 1; q <= b - 1; ++q) rowB[q - 1] = last[q - 1];
    }
    // The merged cluster's dissimilarities, computed after the move (the
    // values do not depend on where a cluster sits): row a, then column a
    // together with column b, one visit per row.
    detail::RowMinimum rowAMinimum{std::nan(""), -1};
    for (int q = 1; q <= a - 1; ++q) {
      double v = engine.mergedDistance(q - 1, a - 1);
      newDist[q - 1] = v;
      dist[a - 2][q - 1] = v;
      detail::scanEntry(rowAMinimum, v, q - 1);
    }
    if (a >= 2) rowMin[a - 2] = rowAMinimum;
    // Row b now holds row m's columns left of b except a; row m's minimum
    // stays the minimum there unless it sat in column a or right of b.
    const detail::RowMinimum movedMinimum = rowMin[m - 2];
    const bool movedMinimumKept =
        movedMinimum.column < 0 || (movedMinimum.column < b - 1 && movedMinimum.column != a - 1);
    for (int p = a + 1; p <= m - 1; ++p) {
      double* row = dist[p - 2];
      // A column walk touches a new cache line (for long rows a new page) at
      // every row; fetch a few rows ahead while this distance computes.
      if (p + kPrefetchRows <= m - 1) {
        const double* ahead = dist[p - 2 + kPrefetchRows];
        detail::prefetchLine(ahead + (a - 1));
        if (b != m && p + kPrefetchRows > b) detail::prefetchLine(ahead + (b - 1));
      }
      double v = engine.mergedDistance(p - 1, a - 1);
      newDist[p - 1] = v;
      row[a - 1] = v;
      bool columnB = b != m && p > b;
      if (columnB) row[b - 1] = last[p - 1];
      detail::RowMinimum& rm = rowMin[p - 2];
      if (p == b) {
        if (movedMinimumKept) {
          rm = movedMinimum;
          detail::foldEntry(rm, row[a - 1], a - 1);
        } else {
          rm = detail::scanRow(row, p - 1);
          work += p - 1;
        }
        continue;
      }
      // The old minimum sat in a changed column: the new value there is
      // still the minimum if it is no larger (no later column held the old
      // value); otherwise only a rescan can tell.
      int changedMinimum = rm.column == a - 1 ? a - 1 : (columnB && rm.column == b - 1 ? b - 1 : -1);
      if (changedMinimum >= 0) {
        double v = row[changedMinimum];
        if (v <= rm.value) {
          rm = {v, changedMinimum};
        } else {
          rm = detail::scanRow(row, p - 1);
          work += p - 1;
          continue;
        }
      }
      // Fold in the new entries, a before b, as the scan would meet them.
      if (changedMinimum != a - 1) detail::foldEntry(rm, row[a - 1], a - 1);
      if (columnB && changedMinimum != b - 1) detail::foldEntry(rm, row[b - 1], b - 1);
    }
    meter.add(work);
  }
  meter.endPhase();
}

#endif
