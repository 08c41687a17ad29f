#include "driver.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "hclustZI.h"
#include "ordering.h"

void checkLimits(int dim, int perItem, std::int64_t length) {
  if (dim < 2) throw std::invalid_argument("'dim' must be at least 2");
  if (perItem < 0) throw std::invalid_argument("'perItem' must be at least 0");
  std::int64_t product = std::int64_t(dim) * perItem;
  if (product > std::numeric_limits<int>::max())
    throw std::invalid_argument("'dim' * 'perItem' must not exceed 2147483647");
  if (length < product)
    throw std::invalid_argument("'x' must hold at least 'dim' * 'perItem' values");
}

void checkItemCount(int dim) {
  if (dim < 2) throw std::invalid_argument("'x' must hold at least 2 items");
}

namespace {

// Item i owns positions offsets[i] .. offsets[i+1]-1 of the data vector.
std::vector<int> itemOffsets(int dim, int perItem) {
  std::vector<int> offsets(std::size_t(dim) + 1);
  for (int i = 1; i <= dim; ++i) offsets[i] = offsets[i - 1] + perItem;
  return offsets;
}

double currentAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0.0;
  if (!(statm >> pages)) return 0.0;
  return pages * double(sysconf(_SC_PAGESIZE));
}

// The driver's own working objects beside the engine: the offsets, and the
// merge table, order vector and reOrder's three tables of dim-1 rows.
double driverBytes(int dim) {
  const double n = double(dim);
  return (n + 1.0) * sizeof(int) + (n - 1.0) * sizeof(double) + 2.0 * (n - 1.0) * sizeof(int) +
         n * sizeof(int) + 3.0 * 2.0 * (n - 1.0) * sizeof(int);
}

// Columns per block of the transposed copy into the lower half of "diss":
// few enough that the block's cache lines of the matrix stay in cache while
// the rows of the table pass by.
constexpr int kTransposeBlockColumns = 64;

// Copies the engine's triangle into the symmetric dim x dim matrix diss,
// zero diagonal included.
void copyTable(double** table, int n, double* diss, WorkMeter& meter) {
  adviseHugePages(diss, std::size_t(n) * std::size_t(n) * sizeof(double));
  // Above the diagonal, column j holds d(j, i) for i < j: table row j-1 as
  // it lies, one contiguous copy per column.
  for (int r = 0; r + 1 < n; ++r) {
    double* column = diss + std::size_t(r + 1) * n;
    std::copy(table[r], table[r] + r + 1, column);
    column[r + 1] = 0.0;
    meter.add(r + 1);
  }
  diss[0] = 0.0;
  // Below it, d(r, c) for r > c: in blocks of columns, so that each block
  // reads a short piece of every table row and fills the cache lines of its
  // columns over consecutive rows.
  for (int c0 = 0; c0 < n; c0 += kTransposeBlockColumns) {
    int c1 = c0 + kTransposeBlockColumns < n ? c0 + kTransposeBlockColumns : n;
    for (int r = c0 + 1; r < n; ++r) {
      const double* row = table[r - 1];
      int cEnd = r < c1 ? r : c1;
      for (int c = c0; c < cEnd; ++c) diss[std::size_t(c) * n + r] = row[c];
    }
    meter.add(std::int64_t(c1 - c0) * n / 2);
  }
}

// Loads the items (load(engine): Init or InitFromSums), agglomerates them
// and copies out the dissimilarities, the heights and the merges: the same
// for every engine.
template <class Engine, class Load>
void agglomerate(Engine& engine, Load load, ClusteringResult& result, Console* console) {
  engine.setConsole(console);
  // Between the phases as well as within them: first touch of the large
  // blocks of memory can take a noticeable fraction of a second.
  WorkMeter meter(console);
  meter.poll();
  load(engine);
  meter.poll();
  const int n = engine.getDim();
  copyTable(engine.getDist(), n, result.diss, meter);
  meter.poll();
  engine.CAH();

  result.height = Eigen::Map<const Eigen::VectorXd>(engine.getHeight(), n - 1);
  result.merge = Eigen::MatrixXi::Zero(n - 1, 2);
  double** engineMerge = engine.getMerge();
  for (int s = 0; s < n - 1; ++s) {
    // Whole numbers: the conversion truncates nothing.
    result.merge(s, 0) = int(engineMerge[s][0]);
    result.merge(s, 1) = int(engineMerge[s][1]);
  }
}

void layOutLeaves(LeafOrder leafOrder, ClusteringResult& result) {
  const int n = int(result.merge.rows()) + 1;
  result.order = Eigen::VectorXi::Zero(n);
  ::order(result.merge, result.order, n);
  switch (leafOrder) {
    case LeafOrder::Merges:
      break;
    case LeafOrder::Reordered: {
      Eigen::Map<const Eigen::MatrixXd> dissMatrix(result.diss, n, n);
      reOrder(dissMatrix, result.merge, result.order, n);
      break;
    }
  }
}

// Builds the engine the options name, copying nObs observations of dim
// items, clusters what load(engine) loads and lays out the leaves.
template <class Load>
void cluster(int nObs, int dim, Load load, const ClusteringOptions& options,
             ClusteringResult& result, Console* console) {
  // Each engine is gone, and its table with it, before the leaves are laid
  // out.
  switch (options.criterion) {
    case Criterion::ZeroInflated:
    case Criterion::Gaussian: {
      hclustZI engine(nObs, dim, 1, options.criterion == Criterion::ZeroInflated);
      agglomerate(engine, load, result, console);
      break;
    }
  }
  layOutLeaves(options.leafOrder, result);
}

// Bytes a clustering of dim items needs whose engine copies nObs values.
double clusteringBytes(int dim, double nObs, const ClusteringOptions& options) {
  const double n = double(dim);
  double engine = 0.0;
  switch (options.criterion) {
    case Criterion::ZeroInflated:
    case Criterion::Gaussian:
      engine = hclustZI::footprint(nObs, dim, 1);
      break;
  }
  return n * n * sizeof(double) + engine + driverBytes(dim);
}

// Beside the engine of a Ward mixture: the offsets, compute_phi's best
// centres, the result.
double wardWorkingBytes(int dim, int nClusters) {
  const double n = double(dim);
  return (n + 1.0) * sizeof(int) + n * sizeof(int) +
         double(nClusters) * (2.0 * sizeof(double) + sizeof(ClusterCount)) + n * sizeof(int);
}

// The mixture of an engine that clustered its items.
WardMixture wardMixture(hclustOriginal& engine) {
  engine.CAH();
  engine.compute_phi();

  WardMixture result;
  const int K = engine.nClusters, dim = engine.dim;
  result.mean.resize(K);
  result.proportion.resize(K);
  result.size.resize(K);
  for (int k = 0; k < K; ++k) {
    result.mean[k] = engine.phi[k];
    result.proportion[k] = engine.phi[2 * K + k];
    result.size[k] = engine.clusterSize[k];
  }
  result.sd = engine.phi[K];
  result.membership.resize(dim);
  for (int i = 0; i < dim; ++i) {
    // compute_phi marks exactly one centre per item on a fresh engine.
    int best = 0;
    while (best < K - 1 && engine.membership[i][best] != 1.0) ++best;
    result.membership[i] = best + 1;
  }
  return result;
}

}  // namespace

double obtainableBytes() {
  double obtainable = std::numeric_limits<double>::infinity();
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) obtainable = double(pages) * double(pageSize);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    double left = double(limit.rlim_cur) - currentAddressSpace();
    if (left < obtainable) obtainable = left;
  }
  return obtainable;
}

double requiredBytes(int dim, int perItem, const ClusteringOptions& options) {
  return clusteringBytes(dim, double(dim) * double(perItem), options);
}

double requiredBytesFromSums(int dim, const ClusteringOptions& options) {
  return clusteringBytes(dim, 0.0, options) + ItemSums::bytes(dim);
}

void checkMemory(double required) {
  if (required > obtainableBytes()) throw std::bad_alloc();
}

void checkClusterCount(int nClusters, int dim) {
  if (nClusters < 1 || nClusters > dim)
    throw std::invalid_argument("'nClusters' must be between 1 and 'dim'");
}

double requiredWardBytes(int dim, int perItem, int nClusters) {
  const double nObs = double(dim) * double(perItem);
  return hclustOriginal::footprint(nObs, dim, nClusters) + wardWorkingBytes(dim, nClusters);
}

double requiredWardBytesFromSums(int dim, int nClusters) {
  return hclustOriginal::footprint(0.0, dim, nClusters) + wardWorkingBytes(dim, nClusters) +
         ItemSums::bytes(dim);
}

WardMixture runWardMixture(const double* x, int dim, int perItem, int nClusters,
                           Console* console) {
  std::vector<int> offsets = itemOffsets(dim, perItem);
  auto engine = std::make_unique<hclustOriginal>(dim * perItem, dim, nClusters);
  engine->setConsole(console);
  engine->Init(const_cast<double*>(x), offsets.data());
  return wardMixture(*engine);
}

WardMixture runWardMixture(const ItemSums& sums, int nClusters, Console* console) {
  auto engine = std::make_unique<hclustOriginal>(0, sums.items(), nClusters);
  engine->setConsole(console);
  engine->InitFromSums(sums);
  return wardMixture(*engine);
}

void runClustering(const double* x, int dim, int perItem, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console) {
  std::vector<int> offsets = itemOffsets(dim, perItem);
  auto load = [&](auto& engine) { engine.Init(const_cast<double*>(x), offsets.data()); };
  cluster(dim * perItem, dim, load, options, result, console);
}

void runClustering(const ItemSums& sums, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console) {
  // The engine copies no data: it starts from the sums.
  auto load = [&](auto& engine) { engine.InitFromSums(sums); };
  cluster(0, sums.items(), load, options, result, console);
}
