#include "exactArithmetic.h"  // first: see there

#include "hclustOriginal.h"

#include "loops/literalLoop.h"
#include "platform.h"
#include "loops/tableLoop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>


hclustOriginal::hclustOriginal(int nObs, int dim, int nClusters, double* tableInMatrix)
    : hclustOriginal(nObs, dim, nClusters, tableInMatrix, true) {}

hclustOriginal::hclustOriginal(int nObs, int dim, int nClusters, WithoutTable)
    : hclustOriginal(nObs, dim, nClusters, nullptr, false) {}

hclustOriginal::hclustOriginal(int nObs, int dim, int nClusters, double* tableInMatrix,
                               bool keepTable)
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
      console(&defaultConsole()),
      keepsTable(keepTable) {
  allocate(nClusters, tableInMatrix);
}

void hclustOriginal::allocate(int nClusters, double* tableInMatrix) {
  // A failed allocation releases what was allocated before it, so no engine
  // half-exists.
  try {
    phi = new double[3 * std::size_t(nClusters)]();
    data = new double[std::size_t(nObs)]();
    clusterMean = new double[dim]();
    clusterVar = new double[dim]();
    clusterSize = new ClusterCount[dim]();
    itemMean = new double[dim]();
    itemVar = new double[dim]();
    itemSize = new int[dim]();
    offsets = new int[std::size_t(dim) + 1]();
    newDist = new double[dim]();
    membership = new double*[dim]();
    for (int i = 0; i < dim; ++i) membership[i] = new double[std::size_t(nClusters)]();
    dist = new double*[std::size_t(dim) - 1]();
    tableMatrix = tableInMatrix;
    if (!keepsTable) return;
    if (dim >= 2 && tableMatrix != nullptr) {
      for (int r = 0; r + 1 < dim; ++r) dist[r] = tableMatrix + std::size_t(r + 1) * std::size_t(dim);
    } else if (dim >= 2) {
      // calloc: a large block comes zeroed from the kernel, so Init's fill
      // is the first pass over it rather than the second.
      const std::size_t cells = std::size_t(dim) * std::size_t(dim - 1) / 2;
      double* triangle = static_cast<double*>(std::calloc(cells, sizeof(double)));
      if (triangle == nullptr) throw std::bad_alloc();
      adviseHugePages(triangle, cells * sizeof(double));
      for (int r = 0; r + 1 < dim; ++r) dist[r] = triangle + std::size_t(r) * (std::size_t(r) + 1) / 2;
    }
  } catch (...) {
    release();
    throw;
  }
}

hclustOriginal::~hclustOriginal() { release(); }

void hclustOriginal::releaseTable() {
  // dist[0] is the start of the one block that holds every row.
  if (dist == nullptr || dim < 2 || dist[0] == nullptr) return;
  if (tableMatrix == nullptr) std::free(dist[0]);
  for (int r = 0; r + 1 < dim; ++r) dist[r] = nullptr;
}

void hclustOriginal::resetToItems() {
  for (int i = 0; i < dim; ++i) {
    clusterMean[i] = itemMean[i];
    clusterVar[i] = itemVar[i];
    clusterSize[i] = itemSize[i];
  }
}

void hclustOriginal::setThreads(int count) { threads = count < 1 ? 1 : count; }

void hclustOriginal::release() {
  if (membership != nullptr) {
    for (int i = 0; i < dim; ++i) delete[] membership[i];
  }
  releaseTable();
  releaseArrays(phi, data, clusterMean, clusterVar, clusterSize, itemMean, itemVar, itemSize,
                offsets, newDist, membership, dist);
}

void hclustOriginal::statisticsPass(const double* x, const int* itemOffsets,
                                    ClusterCount* nZero, ClusterCount* nPos) {
  const bool countZeros = nZero != nullptr;
  // The copy touches fresh pages, a few hundred milliseconds for the
  // largest inputs: in chunks, polling between them.
  WorkMeter meter(console);
  constexpr std::int64_t kCopyChunk = std::int64_t(1) << 16;
  for (std::int64_t first = 0; first < nObs; first += kCopyChunk) {
    const std::int64_t last = std::min<std::int64_t>(nObs, first + kCopyChunk);
    for (std::int64_t j = first; j < last; ++j) data[j] = x[j];
    meter.add(last - first);
  }
  for (int i = 0; i <= dim; ++i) offsets[i] = itemOffsets[i];
  for (int i = 0; i < dim; ++i) {
    meter.add(std::int64_t(offsets[i + 1] - offsets[i]) + 1);
    const int count = offsets[i + 1] - offsets[i];
    clusterSize[i] = count;
    // Zeros add nothing to the sums, so the same sums serve both kinds.
    const ValueSums s = sumOfValues(data + offsets[i], count);
    clusterMean[i] += s.sum;
    clusterVar[i] += s.sumOfSquares;
    if (countZeros) {
      nPos[i] += s.nonZero;
      nZero[i] += count - s.nonZero;
    }
  }
  finishStatistics(nPos);
}

void hclustOriginal::loadSums(const ItemSums& sums, ClusterCount* nZero, ClusterCount* nPos) {
  nObs = 0;
  for (int i = 0; i < dim; ++i) {
    clusterSize[i] = sums.count[i];
    clusterMean[i] = sums.sum[i];
    clusterVar[i] = sums.sumOfSquares[i];
    if (nPos != nullptr) {
      nPos[i] = sums.nonZero[i];
      nZero[i] = sums.count[i] - sums.nonZero[i];
    }
    nObs += sums.count[i];
  }
  finishStatistics(nPos);
}

void hclustOriginal::finishStatistics(const ClusterCount* nPos) {
  sigmaGuarded = 0;
  for (int i = 0; i < dim; ++i) {
    const ClusterCount n = clusterSize[i];
    if (nPos != nullptr && nPos[i] == 0 && n > 0) {
      // Only zeros: mean and variance 0 rather than 0/0, so the item carries
      // no weight in pooled statistics instead of making them NaN. An item
      // without any observation keeps its NaN statistics.
      clusterMean[i] = 0.0;
      clusterVar[i] = 0.0;
      continue;
    }
    double divisor = double(nPos != nullptr ? nPos[i] : n);
    clusterMean[i] = clusterMean[i] / divisor;
    clusterVar[i] = clusterVar[i] / divisor;
    clusterVar[i] = clusterVar[i] - clusterMean[i] * clusterMean[i];
    // Pooling averages the items' variances with the counts as weights, so
    // a constant added here is carried, unchanged, into every cluster. Not
    // added at all when 0, so that the default keeps its bits (-0.0 stays).
    if (roundingVariance > 0.0) clusterVar[i] = clusterVar[i] + roundingVariance;
    // mylog's guard: |sd| < 1e-16, that is |variance| < 1e-32.
    if (n > 0 && std::fabs(clusterVar[i]) < 1e-32) ++sigmaGuarded;
  }
  for (int i = 0; i < dim; ++i) {
    itemMean[i] = clusterMean[i];
    itemVar[i] = clusterVar[i];
    itemSize[i] = int(clusterSize[i]);
  }
}

double hclustOriginal::distance(double nP, double mP, double vP, double nQ, double mQ,
                                double vQ) {
  double N = nP + nQ;
  // W / N is the pooled variance: the pooled sum of squares is formed
  // through it and multiplied back, so the rounding is that of the pooled
  // variance the other criteria use.
  double pooledVar = poolMoments(nP, mP, vP, nQ, mQ, vQ, N).var;
  return pooledVar * N - vP * nP - vQ * nQ;
}

void hclustOriginal::Init(double* x, int* itemOffsets) {
  statisticsPass(x, itemOffsets);
  fillTable(*this);
}

void hclustOriginal::InitFromSums(const ItemSums& sums) {
  loadSums(sums);
  fillTable(*this);
}

void hclustOriginal::CAH() {
  // An engine without a table is for the table-free loop, which its caller
  // runs.
  if (!keepsTable) throw std::logic_error("CAH of an engine constructed WithoutTable");
  Agglomerator<hclustOriginal>(*this, console, tuning).run(nClusters);
}

void hclustOriginal::CAHLiteral() {
  LiteralLoop<hclustOriginal>(*this, console).run(nClusters);
}

void hclustOriginal::poolInto(int a, int b) {
  ClusterCount N = clusterSize[a] + clusterSize[b];
  PooledMoments pooled = poolMoments(double(clusterSize[a]), clusterMean[a], clusterVar[a],
                                     double(clusterSize[b]), clusterMean[b], clusterVar[b],
                                     double(N));
  clusterSize[a] = N;
  clusterMean[a] = pooled.mean;
  clusterVar[a] = pooled.var;
}

void hclustOriginal::moveSlot(int from, int to) {
  clusterMean[to] = clusterMean[from];
  clusterVar[to] = clusterVar[from];
  clusterSize[to] = clusterSize[from];
  newDist[to] = newDist[from];
}

double hclustOriginal::tableBytes(int dim) {
  const double n = double(dim);
  return n * (n - 1.0) / 2.0 * sizeof(double) + n * sizeof(detail::RowMinimum);
}

double hclustOriginal::footprint(double nObs, int dim, int nClusters) {
  const double n = double(dim), k = double(nClusters);
  const double doubles = 3.0 * k + nObs + 5.0 * n;  // phi, data, means, variances, newDist
  const double ints = n + (n + 1.0);  // item sizes, offsets
  const double clusterSizes = n * sizeof(ClusterCount);
  const double table = n * (n - 1.0) / 2.0 * sizeof(double) + (n - 1.0) * sizeof(double*);
  const double membershipRows = n * (k * sizeof(double) + sizeof(double*));
  // The agglomeration's cached row minima live as long as the table.
  const double rowMinima = n * sizeof(detail::RowMinimum);
  return doubles * sizeof(double) + ints * sizeof(int) + clusterSizes + table + membershipRows +
         rowMinima;
}

void hclustOriginal::compute_phi() {
  const int K = nClusters;
  std::vector<int> best(dim);
  // An item's sum of squared deviations from centre k.
  auto cost = [this](int i, int k) {
    int n = itemSize[i];
    double x = itemMean[i], s = itemVar[i];
    double S = (x * x + s) * double(n);
    // 2n in 64 bits: an item of a sparse matrix may have up to 2^31 - 1.
    double T = double(2 * std::int64_t(n)) * x;
    double c = clusterMean[k];
    return (S - T * c) + (double(n) * c) * c;
  };
  // dim * K costs: with many centres, seconds.
  WorkMeter meter(console);
  for (int i = 0; i < dim; ++i) {
    meter.add(K);
    int bestK = 0;
    double bestCost = cost(i, 0);
    for (int k = 1; k < K; ++k) {
      double c = cost(i, k);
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
  for (int k = 0; k < K; ++k) {
    phi[k] = clusterMean[k];
    phi[K + k] = sd;
    phi[2 * K + k] = double(clusterSize[k]) / double(nObs);
  }
}
