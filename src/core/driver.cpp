#include "exactArithmetic.h"  // first: see there

#include "driver.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "hclustZI.h"
#include "ordering.h"
#include "parallel.h"
#include "platform.h"
#include "threadPolicy.h"
#include "loops/indexedLoop.h"
#include "loops/tableFreeLoop.h"
#include "wardPartition.h"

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

// The driver's own working objects beside the engine: the offsets, and the
// merge table, order vector and reOrder's three tables of dim-1 rows.
double driverBytes(int dim) {
  const double n = double(dim);
  return (n + 1.0) * sizeof(int) + (n - 1.0) * sizeof(double) + 2.0 * (n - 1.0) * sizeof(int) +
         n * sizeof(int) + 3.0 * 2.0 * (n - 1.0) * sizeof(int);
}

// Columns per task of the matrix form: the task's cache lines of both
// halves stay in cache while it walks down the rows.
constexpr int kMatrixTaskColumns = 64;
// Entries per task of the dist form.
constexpr std::int64_t kDistTaskEntries = std::int64_t(1) << 15;

// The threads a clustering of dim items runs on: the policy's, the work
// being the tasks its phases cut (none cuts fewer items per task than the
// matrix form's columns), since every thread of the engine holds caches of
// its own.
ThreadCount clusteringThreads(const ClusteringOptions& options, int dim) {
  return chooseThreads(options.threads, std::max(1, dim / kMatrixTaskColumns));
}

// Offset of column c of the dist form: d(r, c) for r > c lies at
// distColumn(c) + (r - c - 1).
inline std::size_t distColumn(int dim, int c) {
  return std::size_t(c) * std::size_t(dim) - std::size_t(c) * (std::size_t(c) + 1) / 2;
}

// Writes every item pair's dissimilarity, engine.pairDistance(later,
// earlier) as Init computed it, into diss in the dist form (the matrix form
// is Init's own copy, see mirrorLowerTriangle).
template <class Engine>
void writeDist(Engine& engine, Negatives negatives, int n, double* diss, int threads,
               WorkMeter& meter) {
  const bool asZero = negatives == Negatives::AsZero;
  auto reported = [&engine, asZero](int later, int earlier) {
    double v = engine.pairDistance(later, earlier);
    return asZero && v < 0.0 ? 0.0 : v;
  };
  adviseHugePages(diss, dissValues(DissForm::Dist, n) * sizeof(double));
  meter.beginPhase(Phase::Dissimilarities, std::int64_t(n) * (n - 1) / 2);
  // Column c holds the n-1-c pairs (r, c), r > c.
  const std::vector<int> taskStart =
      taskBounds(n - 1, kDistTaskEntries, [n](int c) { return std::int64_t(n) - 1 - c; });
  runTasks(
      int(taskStart.size()) - 1, threads, meter,
      [&](int task) {
        for (int c = taskStart[task]; c < taskStart[task + 1]; ++c) {
          double* column = diss + distColumn(n, c);
          for (int r = c + 1; r < n; ++r) column[r - c - 1] = reported(r, c);
        }
      },
      [&](int first, int last) {
        return std::int64_t(distColumn(n, taskStart[last]) - distColumn(n, taskStart[first]));
      });
  meter.endPhase();
}

// The leaf order, reordered by the items' literal dissimilarities, which the
// engine gives again bit for bit: the same layout whatever form, if any, the
// caller keeps them in and whatever becomes of negative values there.
template <class Engine>
void layOutLeaves(Engine& engine, const ClusteringOptions& options, ClusteringResult& result) {
  const int n = int(result.merge.rows()) + 1;
  result.order = Eigen::VectorXi::Zero(n);
  ::order(result.merge, result.order, n);
  if (options.leafOrder != LeafOrder::Reordered) return;
  reOrderBy(
      [&engine](int x, int y) {
        if (x == y) return 0.0;
        return engine.pairDistance(std::max(x, y) - 1, std::min(x, y) - 1);
      },
      result.merge, result.order, n);
}

// After the agglomeration, with the table in the matrix: the lower triangle,
// the items' dissimilarities as Init wrote them, is copied above the diagonal
// (negative values as 0 in both halves with Negatives::AsZero).
void mirrorLowerTriangle(double* diss, int n, Negatives negatives, int threads,
                         WorkMeter& meter) {
  const bool asZero = negatives == Negatives::AsZero;
  const std::size_t stride = std::size_t(n);
  const int tasks = (n + kMatrixTaskColumns - 1) / kMatrixTaskColumns;
  meter.beginPhase(Phase::Dissimilarities, std::int64_t(n) * (n - 1) / 2);
  runTasks(
      tasks, threads, meter,
      [&](int task) {
        // Columns p of this task above the diagonal, in tiles of rows q, so
        // that the lines read down the lower triangle's columns stay in
        // cache while the tile is copied.
        const int p0 = task * kMatrixTaskColumns, p1 = std::min(n, p0 + kMatrixTaskColumns);
        for (int q0 = 0; q0 < p1; q0 += kMatrixTaskColumns) {
          for (int p = std::max(p0, q0 + 1); p < p1; ++p) {
            double* upper = diss + std::size_t(p) * stride;
            const int qEnd = std::min(p, q0 + kMatrixTaskColumns);
            for (int q = q0; q < qEnd; ++q) {
              double& lower = diss[std::size_t(q) * stride + std::size_t(p)];
              if (asZero && lower < 0.0) lower = 0.0;
              upper[q] = lower;
            }
          }
        }
      },
      [&](int first, int last) {
        std::int64_t c0 = std::int64_t(first) * kMatrixTaskColumns;
        std::int64_t c1 = std::min<std::int64_t>(n, std::int64_t(last) * kMatrixTaskColumns);
        return (c1 - c0) * (c0 + c1) / 2;
      });
  meter.endPhase();
}

// Copies the engine's merges and heights into result.
template <class Engine>
void copyMerges(Engine& engine, ClusteringResult& result) {
  const int n = engine.getDim();
  result.height = Eigen::Map<const Eigen::VectorXd>(engine.getHeight(), n - 1);
  result.merge = Eigen::MatrixXi::Zero(n - 1, 2);
  double** engineMerge = engine.getMerge();
  for (int s = 0; s < n - 1; ++s) {
    // Whole numbers: the conversion truncates nothing.
    result.merge(s, 0) = int(engineMerge[s][0]);
    result.merge(s, 1) = int(engineMerge[s][1]);
  }
}

// The leaves laid out, and the heights as reported.
template <class Engine>
void finishResult(Engine& engine, const ClusteringOptions& options, ClusteringResult& result) {
  layOutLeaves(engine, options, result);
  if (options.negatives == Negatives::AsZero)
    for (Eigen::Index s = 0; s < result.height.size(); ++s)
      result.height[s] = reportedHeight(result.height[s]);
}

// One clustering by the table loop on a constructed engine, the same for
// every criterion: load (load(engine): Init or InitFromSums), agglomerate,
// copy out the merges and heights, release the table, fill in the
// dissimilarities in the form asked for, lay out the leaves.
template <class Engine, class Load>
void clusterOnTable(Engine& engine, Load load, const ClusteringOptions& options,
                    ClusteringResult& result, Console* console) {
  engine.setConsole(console);
  result.threads = clusteringThreads(options, engine.dim);
  const int threads = result.threads.count;
  engine.setThreads(threads);
  engine.setTuning(options.tuning);
  engine.setResolution(options.resolution);
  // Between the phases as well as within them.
  WorkMeter meter(console);
  meter.poll();
  load(engine);
  result.sigmaGuardedItems = engine.itemsAtSigmaGuard();
  meter.poll();
  engine.CAH();
  meter.poll();
  copyMerges(engine, result);
  const int n = engine.getDim();
  engine.releaseTable();
  engine.resetToItems();
  if (options.diss == DissForm::Matrix) {
    // The table lived above the diagonal of the result, Init's copy of it
    // below: the copy takes the table's place.
    mirrorLowerTriangle(result.diss, n, options.negatives, threads, meter);
  } else if (options.diss == DissForm::Dist) {
    result.diss = result.allocateDiss(dissValues(DissForm::Dist, n));
    writeDist(engine, options.negatives, n, result.diss, threads, meter);
  }
  meter.poll();
  finishResult(engine, options, result);
}

// Where the first pass of the table-free loop puts every item pair's
// dissimilarity (later item first, as the table's fill computes it): the
// form the caller asked for, negative values as 0 with Negatives::AsZero.
// The loop hands over each pair once, the pairs of one later item from one
// thread.
struct DissWriter {
  DissForm form;
  bool asZero;
  int n;
  double* diss;

  void operator()(int later, int earlier, double v) const {
    if (form == DissForm::None) return;
    if (asZero && v < 0.0) v = 0.0;
    if (form == DissForm::Dist) {
      diss[distColumn(n, earlier) + std::size_t(later - earlier - 1)] = v;
    } else {
      const std::size_t stride = std::size_t(n);
      diss[std::size_t(earlier) * stride + std::size_t(later)] = v;
      diss[std::size_t(later) * stride + std::size_t(earlier)] = v;
      // The diagonal with each row's first pair, so that the pages of the
      // matrix are first touched as the pass reaches them.
      if (earlier == 0) {
        diss[std::size_t(later) * stride + std::size_t(later)] = 0.0;
        if (later == 1) diss[0] = 0.0;
      }
    }
  }
};

// One clustering by the table-free loop on an engine constructed
// WithoutTable: load, then the loop, whose first pass also writes the
// dissimilarities in the form asked for (the result and O(n) besides, at
// the peak), then the merges, heights and leaves.
template <class Engine, class Load>
void clusterWithoutTable(Engine& engine, Load load, const ClusteringOptions& options,
                         ClusteringResult& result, Console* console) {
  engine.setConsole(console);
  result.threads = clusteringThreads(options, engine.dim);
  engine.setThreads(result.threads.count);
  engine.setResolution(options.resolution);
  const int n = engine.getDim();
  WorkMeter meter(console);
  meter.poll();
  load(engine);
  result.sigmaGuardedItems = engine.itemsAtSigmaGuard();
  meter.poll();
  TableFreeLoop<Engine> loop(engine, console, options.tuning);
  DissWriter writer{options.diss, options.negatives == Negatives::AsZero, n, nullptr};
  if (options.diss != DissForm::None) {
    const std::size_t values = dissValues(options.diss, n);
    writer.diss = result.allocateDiss(values);
    result.diss = writer.diss;
    adviseHugePages(writer.diss, values * sizeof(double));
  }
  // One instantiation of the loop for every form (the writer tells them
  // apart per pair, at no measurable cost beside the criterion).
  if (options.tuning.statisticsIndex != 0) {
    IndexedLoop<Engine> indexed(engine, console, options.tuning);
    indexed.run(1, writer, options.diss != DissForm::None, 64);
  } else {
    loop.run(1, writer, options.diss == DissForm::None ? 1 : 64);
  }
  meter.poll();
  copyMerges(engine, result);
  engine.resetToItems();
  finishResult(engine, options, result);
}

}  // namespace

std::size_t dissValues(DissForm form, int dim) {
  const std::size_t n = std::size_t(dim < 0 ? 0 : dim);
  switch (form) {
    case DissForm::Matrix:
      return n * n;
    case DissForm::Dist:
      return n * (n - (n > 0 ? 1 : 0)) / 2;
    case DissForm::None:
      break;
  }
  return 0;
}

namespace {

// Bytes a clustering of dim items needs whose engine copies nObs values.
double clusteringBytes(int dim, double nObs, const ClusteringOptions& options) {
  const double n = double(dim);
  double engine = 0.0;
  switch (options.criterion) {
    case Criterion::ZeroInflated:
    case Criterion::Gaussian:
      engine = hclustZI::footprint(nObs, dim, 1, clusteringThreads(options, dim).count);
      break;
  }
  const double table = n * (n - 1.0) / 2.0 * sizeof(double);
  const double diss = double(dissValues(options.diss, dim)) * sizeof(double);
  if (options.agglomeration == Agglomeration::TableFree) {
    // No table: the loop's state, and the dissimilarities from the start.
    const double index =
        options.tuning.statisticsIndex != 0 ? IndexedLoop<hclustZI>::extraBytes(dim) : 0.0;
    return engine - hclustOriginal::tableBytes(dim) + TableFreeLoop<hclustZI>::bytes(dim) + index +
           diss + driverBytes(dim);
  }
  // The table exists until the merges are done, the dissimilarities only
  // after it is gone: the peak is the larger of the two.
  return engine - table + std::max(table, diss) + driverBytes(dim);
}

// Beside the engine of a Ward mixture: the offsets, compute_phi's best
// centres, the result (two memberships) and the tracking of the partition.
double wardWorkingBytes(int dim, int nClusters) {
  const double n = double(dim);
  return (n + 1.0) * sizeof(int) + n * sizeof(int) +
         double(nClusters) * (2.0 * sizeof(double) + sizeof(ClusterCount)) +
         2.0 * n * sizeof(int) + wardPartition::trackingBytes(dim);
}

// The Ward mixture of dim items, nObs of whose observations the engine
// copies, loaded by load(engine).
template <class Load>
WardMixture wardMixtureWith(int nObs, int dim, int nClusters, const ThreadRequest& threads,
                            double resolution, Load load, Console* console) {
  WardMixture result;
  result.threads = chooseThreads(threads);
  wardPartition engine(nObs, dim, nClusters);
  engine.setConsole(console);
  engine.setThreads(result.threads.count);
  engine.setResolution(resolution);
  load(engine);
  engine.CAH();
  engine.compute_phi();
  const int K = nClusters;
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
  std::vector<int> cluster = engine.itemClusters();
  result.cluster.resize(dim);
  for (int i = 0; i < dim; ++i) result.cluster[i] = cluster[i] + 1;
  return result;
}

// The engine the options name, for nObs copied observations of dim items,
// clustering what load(engine) loads by the loop they name. For the table
// loop the n x n matrix form is allocated first and holds the engine's table
// above its diagonal: the table and the result never take memory side by
// side.
template <class Load>
void clusterWith(int nObs, int dim, Load load, const ClusteringOptions& options,
                 ClusteringResult& result, Console* console) {
  const bool zi = options.criterion == Criterion::ZeroInflated;
  if (options.agglomeration == Agglomeration::TableFree) {
    hclustZI engine(nObs, dim, 1, zi, WithoutTable{});
    clusterWithoutTable(engine, load, options, result, console);
    return;
  }
  double* tableInMatrix = nullptr;
  if (options.diss == DissForm::Matrix) {
    result.diss = result.allocateDiss(dissValues(DissForm::Matrix, dim));
    adviseHugePages(result.diss, dissValues(DissForm::Matrix, dim) * sizeof(double));
    tableInMatrix = result.diss;
  }
  hclustZI engine(nObs, dim, 1, zi, tableInMatrix);
  clusterOnTable(engine, load, options, result, console);
}

}  // namespace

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

// The Ward engine without its table and the table-free loop's state.
double wardEngineBytes(double nObs, int dim, int nClusters) {
  return hclustOriginal::footprint(nObs, dim, nClusters) - hclustOriginal::tableBytes(dim) +
         TableFreeLoop<wardPartition>::bytes(dim) + IndexedLoop<wardPartition>::extraBytes(dim);
}

double requiredWardBytes(int dim, int perItem, int nClusters) {
  const double nObs = double(dim) * double(perItem);
  return wardEngineBytes(nObs, dim, nClusters) + wardWorkingBytes(dim, nClusters);
}

double requiredWardBytesFromSums(int dim, int nClusters) {
  return wardEngineBytes(0.0, dim, nClusters) + wardWorkingBytes(dim, nClusters) +
         ItemSums::bytes(dim);
}

WardMixture runWardMixture(const double* x, int dim, int perItem, int nClusters,
                           const ThreadRequest& threads, Console* console, double resolution) {
  std::vector<int> offsets = itemOffsets(dim, perItem);
  auto load = [&](wardPartition& engine) { engine.Init(const_cast<double*>(x), offsets.data()); };
  return wardMixtureWith(dim * perItem, dim, nClusters, threads, resolution, load, console);
}

WardMixture runWardMixture(const ItemSums& sums, int nClusters, const ThreadRequest& threads,
                           Console* console, double resolution) {
  auto load = [&](wardPartition& engine) { engine.InitFromSums(sums); };
  return wardMixtureWith(0, sums.items(), nClusters, threads, resolution, load, console);
}

void runClustering(const double* x, int dim, int perItem, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console) {
  std::vector<int> offsets = itemOffsets(dim, perItem);
  auto load = [&](auto& engine) { engine.Init(const_cast<double*>(x), offsets.data()); };
  clusterWith(dim * perItem, dim, load, options, result, console);
}

void runClustering(const ItemSums& sums, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console) {
  // The engine copies no data: it starts from the sums.
  auto load = [&](auto& engine) { engine.InitFromSums(sums); };
  clusterWith(0, sums.items(), load, options, result, console);
}
