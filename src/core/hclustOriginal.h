// Base clustering engine: the storage every engine shares, the per-item
// statistics pass, and clustering by Ward's sum-of-squares criterion down to
// nClusters clusters with the mixture parameters derived from them. The
// loops the engines run are in tableLoop.h and literalLoop.h.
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
#include "criterionBounds.h"
#include "loops/loopTuning.h"
#include "scan.h"
#include "statistics.h"

// Releases arrays allocated with array new and clears the pointers, so that
// a constructor's cleanup and the destructor can share one release().
template <class... T>
void releaseArrays(T*&... arrays) {
  ((delete[] arrays, arrays = nullptr), ...);
}

template <class Engine>
class Agglomerator;
template <class Engine>
class LiteralLoop;
template <class Engine>
class TableFreeLoop;
template <class Engine>
class IndexedLoop;

// Constructor argument of an engine that keeps no table: its rows have no
// storage, Init computes only the statistics, and the engine is meant for
// the table-free loop, which recomputes entries from them.
struct WithoutTable {};

class hclustOriginal {
 public:
  // With tableInMatrix, a dim x dim column-major matrix of the caller's, the
  // table's rows lie in its strictly upper triangle (row r, slot r+1's, is
  // column r+1 above the diagonal) instead of an allocation of the engine's,
  // and Init also writes every entry into the lower triangle, which the
  // agglomeration never touches: the matrix ends up holding the items'
  // dissimilarities below the diagonal.
  hclustOriginal(int nObs, int dim, int nClusters, double* tableInMatrix = nullptr);
  hclustOriginal(int nObs, int dim, int nClusters, WithoutTable);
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
  // The table loop (std::logic_error for an engine constructed
  // WithoutTable: its caller runs the table-free loop).
  void CAH();
  void compute_phi();

  // Where Init, CAH and compute_phi report interrupts and progress.
  void setConsole(Console* target) { console = target; }
  // How many threads Init and CAH use; results do not depend on it.
  void setThreads(int count);
  // How finely Init and CAH cut their work; results do not depend on it.
  void setTuning(const LoopTuning& t) { tuning = t; }
  // Before Init: the width of the grid the values were rounded to (1 for
  // counts), or 0. Every item's variance then includes the variance
  // width^2 / 12 of a rounding error spread evenly over one grid step.
  void setResolution(double width) { roundingVariance = roundingVarianceOf(width); }
  // After Init: the items whose variance (of the values it covers) lies
  // below the magnitude at which mylog's guard stands in for log(sd).
  int itemsAtSigmaGuard() const { return sigmaGuarded; }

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
  // The part of it that an engine constructed WithoutTable does without.
  static double tableBytes(int dim);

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
  template <class Engine>
  friend class LiteralLoop;
  template <class Engine>
  friend class TableFreeLoop;
  template <class Engine>
  friend class IndexedLoop;

  // Slot's cluster as the statistics index places it, and the criterion
  // slotDistance computes, whose box bounds the index takes.
  detail::CriterionPoint criterionPoint(int slot) const {
    const double n = double(clusterSize[slot]);
    return {n, 0.0, n, clusterMean[slot], clusterVar[slot]};
  }
  static detail::BoundCriterion boundCriterion() { return detail::BoundCriterion::Ward; }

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
  // Whether the engine computes a run of entries at once (slotDistances).
  static constexpr bool kBatchesDistances = false;
  // How the loops this engine runs itself (the fill in Init, the table loop
  // in CAH) cut their work; a caller running the table-free loop hands it
  // its own.
  LoopTuning tuning;
  // The caller's matrix the table lives in, or nullptr.
  double* tableMatrix = nullptr;
  // resolution^2 / 12, added to each item's variance; 0 keeps the one-pass
  // variance as it is.
  double roundingVariance = 0.0;
  int sigmaGuarded = 0;
  // False for an engine constructed WithoutTable.
  bool keepsTable = true;
  // rowMinimum[s]: the minimum of slot s's table row (s >= 1), written by
  // fillTable and kept up to date by the agglomeration.
  std::vector<detail::RowMinimum> rowMinimum;

 private:
  hclustOriginal(int nObs, int dim, int nClusters, double* tableInMatrix, bool keepTable);
  void release();
  void allocate(int nClusters, double* tableInMatrix);
};

#endif
