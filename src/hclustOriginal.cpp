/*
 * Runs Ward clustering on raw observations grouped into items and turns the clusters left into
 * mixture parameters. The constructor zeroes all storage, Init computes each item's count, mean
 * and variance and then fills the dissimilarity table, CAH merges clusters in the shared cluster
 * arrays, and compute_phi reads those arrays together with the untouched item arrays. The calls
 * must come in that order, once per object, because the sums and the membership marks build on the
 * zeros the constructor wrote.
 */
#include "hclustOriginal.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

hclustOriginal::hclustOriginal(int nObs, int dim, int nClusters)
    : nObs(nObs),
      dim(dim),
      nClusters(nClusters),
      phi(nullptr),
      data(nullptr),
      clusterMean(nullptr),
      clusterVar(nullptr),
      clusterSize(nullptr),
      itemMean(nullptr),
      itemVar(nullptr),
      itemSize(nullptr),
      offsets(nullptr),
      dist(nullptr),
      newDist(nullptr),
      membership(nullptr),
      console(&defaultConsole()) {
  // A failed allocation releases what was allocated before it, so no engine
  // half-exists.
  try {
    // Three runs of nClusters values: means, standard deviations, proportions.
    phi = new double[3 * std::size_t(nClusters)]();
    data = new double[std::size_t(nObs)]();
    clusterMean = new double[dim]();
    clusterVar = new double[dim]();
    clusterSize = new int[dim]();
    itemMean = new double[dim]();
    itemVar = new double[dim]();
    itemSize = new int[dim]();
    offsets = new int[std::size_t(dim) + 1]();
    newDist = new double[dim]();
    membership = new double*[dim]();
    for (int i = 0; i < dim; ++i) membership[i] = new double[std::size_t(nClusters)]();
    // The row pointers start as null, so release() can delete dist[0] even if the allocation of
    // the block below throws.
    dist = new double*[std::size_t(dim) - 1]();
    if (dim >= 2) {
      const std::size_t cells = std::size_t(dim) * std::size_t(dim - 1) / 2;
      double* triangle = new double[cells];
      // The advice has to precede the fill, whose writes are the first touch of these pages. For
      // dim = 4 the block has 6 cells and its rows start at 0, 1 and 3.
      adviseHugePages(triangle, cells * sizeof(double));
      std::fill(triangle, triangle + cells, 0.0);
      for (int r = 0; r + 1 < dim; ++r) dist[r] = triangle + std::size_t(r) * (std::size_t(r) + 1) / 2;
    }
  } catch (...) {
    release();
    throw;
  }
}

hclustOriginal::~hclustOriginal() { release(); }

void adviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || bytes < (std::size_t(8) << 20)) return;
  const std::uintptr_t page = std::uintptr_t(pageSize);
  // madvise needs a page-aligned start, so the range shrinks inward to whole pages of the block:
  // with 4096-byte pages a start of 5000 becomes 8192. The call's result is ignored, as the advice
  // is optional.
  std::uintptr_t begin = (std::uintptr_t(start) + page - 1) / page * page;
  std::uintptr_t end = (std::uintptr_t(start) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

// Rows go before the arrays that point to them. Null pointers are harmless here, which lets a
// half-finished constructor call this.
void hclustOriginal::release() {
  if (membership != nullptr) {
    for (int i = 0; i < dim; ++i) delete[] membership[i];
  }
  // dist[0] is the start of the one block that holds every row.
  if (dist != nullptr && dim >= 2) delete[] dist[0];
  releaseArrays(phi, data, clusterMean, clusterVar, clusterSize, itemMean, itemVar, itemSize,
                offsets, newDist, membership, dist);
}

// itemOffsets holds dim + 1 entries, item i owning data from offsets[i] up to but excluding
// offsets[i + 1]. Values 1 and 3 give mean 2 and variance 10 / 2 - 4 = 1.
void hclustOriginal::statisticsPass(const double* x, const int* itemOffsets) {
  for (int j = 0; j < nObs; ++j) data[j] = x[j];
  for (int i = 0; i <= dim; ++i) offsets[i] = itemOffsets[i];
  for (int i = 0; i < dim; ++i) {
    int n = offsets[i + 1] - offsets[i];
    clusterSize[i] = n;
    for (int j = offsets[i]; j < offsets[i + 1]; ++j) {
      clusterMean[i] += data[j];
      clusterVar[i] += data[j] * data[j];
    }
    clusterMean[i] = clusterMean[i] / double(n);
    clusterVar[i] = clusterVar[i] / double(n);
    clusterVar[i] = clusterVar[i] - clusterMean[i] * clusterMean[i];
  }
  // Merging overwrites the cluster arrays, so compute_phi needs this copy of the items' own
  // statistics.
  for (int i = 0; i < dim; ++i) {
    itemMean[i] = clusterMean[i];
    itemVar[i] = clusterVar[i];
    itemSize[i] = clusterSize[i];
  }
}

// The growth in the sum of squared deviations when two clusters merge: single values 0 and 2 have
// g = 1 and W = 2, so the cost is 2.
double hclustOriginal::distance(double nP, double mP, double vP, double nQ, double mQ,
                                double vQ) {
  double N = nP + nQ;
  double g = (nP * mP + nQ * mQ) / N;
  double W = (vQ * nQ + vP * nP) + (nQ * (mQ - g)) * (mQ - g) + (nP * (mP - g)) * (mP - g);
  return (W / N) * N - vP * nP - vQ * nQ;
}

void hclustOriginal::Init(double* x, int* itemOffsets) {
  statisticsPass(x, itemOffsets);
  fillTable(*this);
}

void hclustOriginal::CAH() { agglomerate(*this, false); }

// Reads both slots before writing a; slot b keeps its old values until another cluster moves in.
void hclustOriginal::poolInto(int a, int b) {
  int nA = clusterSize[a], nB = clusterSize[b];
  double mA = clusterMean[a], mB = clusterMean[b];
  double vA = clusterVar[a], vB = clusterVar[b];
  int N = nA + nB;
  double mu = (double(nA) * mA + double(nB) * mB) / double(N);
  double v = (((double(nA) * vA + double(nB) * vB) + (double(nB) * (mB - mu)) * (mB - mu)) +
              (double(nA) * (mA - mu)) * (mA - mu)) /
             double(N);
  clusterSize[a] = N;
  clusterMean[a] = mu;
  clusterVar[a] = v;
}

void hclustOriginal::moveSlot(int from, int to) {
  clusterMean[to] = clusterMean[from];
  clusterVar[to] = clusterVar[from];
  clusterSize[to] = clusterSize[from];
  // A distance already computed for the moved cluster must follow it to its new slot.
  newDist[to] = newDist[from];
}

void hclustOriginal::compute_phi() {
  const int K = nClusters;
  std::vector<int> best(dim);
  // An item's sum of squared deviations from centre k.
  auto cost = [this](int i, int k) {
    int n = itemSize[i];
    double x = itemMean[i], s = itemVar[i];
    // S is the item's sum of squares, rebuilt from its mean and variance. Values 2 and 4 (mean 3,
    // variance 1) against a centre of 1 give 20 - 12 + 2 = 10.
    double S = (x * x + s) * double(n);
    double T = double(2 * n) * x;
    double c = clusterMean[k];
    return (S - T * c) + (double(n) * c) * c;
  };
  for (int i = 0; i < dim; ++i) {
    int bestK = 0;
    double bestCost = cost(i, 0);
    for (int k = 1; k < K; ++k) {
      double c = cost(i, k);
      // The strict comparison leaves a tie with the lowest k.
      if (c < bestCost) {
        bestCost = c;
        bestK = k;
      }
    }
    best[i] = bestK;
    membership[i][bestK] = 1.0;
  }
  double total = 0.0;
  for (int i = 0; i < dim; ++i) total += cost(i, best[i]);
  // A quotient pushed below zero by rounding counts as 0.
  double sd = sqrtVariance(total / double(nObs));
  // Slots 0 to K - 1 hold the remaining clusters after CAH. All K components share one standard
  // deviation, pooled over every item's cost to its best centre, whereas the proportions come from
  // the Ward cluster sizes, not from the memberships set above.
  for (int k = 0; k < K; ++k) {
    phi[k] = clusterMean[k];
    phi[K + k] = sd;
    phi[2 * K + k] = double(clusterSize[k]) / double(nObs);
  }
}
