// One complete clustering: the data vector laid out as dim items of perItem
// consecutive values, an engine run down to one cluster, the leaf order and
// the optional reordering. Also the Ward clustering with its mixture, and
// the limits and memory checks both go through first. Free of R: the glue
// (exports.cpp) converts R's arguments into these types and the results
// back.
#ifndef KORVANTHEL_DRIVER_H
#define KORVANTHEL_DRIVER_H

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "console.h"
#include "hclustOriginal.h"
#include "loops/loopTuning.h"
#include "threadPolicy.h"

// How two clusters are compared.
enum class Criterion {
  ZeroInflated,  // zero-inflated Gaussian likelihood ratio
  Gaussian,      // Gaussian likelihood ratio on the non-zero statistics
};

// How the leaves of the finished tree are laid out.
enum class LeafOrder {
  Merges,     // as the merge table gives them
  Reordered,  // subtrees turned so that close end leaves meet (reOrder)
};

// The form in which the item-by-item dissimilarities are returned.
enum class DissForm {
  Matrix,  // dim x dim, column-major, symmetric with a zero diagonal
  Dist,    // the lower triangle by columns, dim(dim-1)/2 values, as R's dist
  None,    // not returned
};

// What becomes of heights and dissimilarities below zero, which only rounding
// makes: the leaves are laid out from the literal values either way.
enum class Negatives {
  Literal,  // reported as computed
  AsZero,   // reported as +0.0
};

// Which loop agglomerates. Both make the same merges bit for bit.
enum class Agglomeration {
  TableFree,  // O(n) memory: entries recomputed from the clusters' statistics
  Table,      // the engine's table of every pair, as the original entry point has it
};

// Everything a caller chooses about one clustering, built once at the entry
// point.
struct ClusteringOptions {
  Criterion criterion = Criterion::ZeroInflated;
  LeafOrder leafOrder = LeafOrder::Merges;
  DissForm diss = DissForm::Matrix;
  Negatives negatives = Negatives::Literal;
  // What the caller asks for (one thread unless told otherwise); the run
  // uses what chooseThreads gives for it. The results are the same for
  // every count.
  ThreadRequest threads{1};
  // Width of the grid the values are rounded to (1 for counts), or 0: see
  // hclustOriginal::setResolution.
  double resolution = 0.0;
  Agglomeration agglomeration = Agglomeration::TableFree;
  // How finely the loops cut their work for the threads; the results are
  // the same for every tuning.
  LoopTuning tuning;
};

// Doubles the dissimilarities take in the given form.
std::size_t dissValues(DissForm form, int dim);

// Where one clustering leaves its results. allocateDiss is called once,
// with the number of doubles of the chosen form (not for DissForm::None):
// by the table-free loop before the merges, by the table loop when no table
// exists beside it; every entry of what it returns is written. The others
// are sized here.
struct ClusteringResult {
  std::function<double*(std::size_t)> allocateDiss;
  double* diss = nullptr;
  Eigen::VectorXd height;
  Eigen::MatrixXi merge;
  Eigen::VectorXi order;
  // Items whose own standard deviation the criterion's guard replaced.
  int sigmaGuardedItems = 0;
  // The threads the run was given, and why.
  ThreadCount threads;
};

// Throws std::invalid_argument naming the argument when a call falls outside
// what the driver can do: dim >= 2, perItem >= 0, dim * perItem within 32
// bits, and x holding at least dim * perItem values.
void checkLimits(int dim, int perItem, std::int64_t length);

// Throws std::invalid_argument unless there are at least 2 items, for items
// given by their sums.
void checkItemCount(int dim);

// Bytes one clustering of dim items of perItem values needs at its peak: the
// dissimilarities in the chosen form, the engine (with its table for the
// table loop, the table-free loop's state otherwise) and the driver's
// working objects.
double requiredBytes(int dim, int perItem, const ClusteringOptions& options = {});
// The same for dim items given by their sums, which the engine does not
// copy: the sums instead of the data, whatever the number of values.
double requiredBytesFromSums(int dim, const ClusteringOptions& options = {});

// Throws std::bad_alloc when `required` bytes exceed obtainableBytes (see
// platform.h), before
// anything large is allocated.
void checkMemory(double required);
inline void checkMemory(int dim, int perItem) { checkMemory(requiredBytes(dim, perItem)); }

// Runs the clustering into result. Progress and interrupts go to console.
void runClustering(const double* x, int dim, int perItem, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console);
// The same clustering of items given by their sums (sums.items() >= 2): the
// same results as from the observations that gave the sums.
void runClustering(const ItemSums& sums, const ClusteringOptions& options,
                   ClusteringResult& result, Console* console);

// Sum-of-squares clustering of the items down to nClusters clusters and the
// one-dimensional mixture derived from it. Cluster k (1-based) is the same
// in every member.
struct WardMixture {
  Eigen::VectorXd mean;        // cluster centres
  double sd = 0.0;             // common standard deviation
  Eigen::VectorXd proportion;  // share of the observations per cluster
  Eigen::VectorXi membership;  // best-fitting centre per item, 1-based
  Eigen::VectorXi cluster;     // Ward cluster each item was merged into, 1-based
  Eigen::Matrix<ClusterCount, Eigen::Dynamic, 1> size;  // observations per cluster
  ThreadCount threads;         // the threads the run was given, and why
};

// Throws std::invalid_argument unless 1 <= nClusters <= dim.
void checkClusterCount(int nClusters, int dim);

// Bytes a Ward clustering needs at its peak, from the data or from sums.
double requiredWardBytes(int dim, int perItem, int nClusters);
double requiredWardBytesFromSums(int dim, int nClusters);

WardMixture runWardMixture(const double* x, int dim, int perItem, int nClusters,
                           const ThreadRequest& threads, Console* console,
                           double resolution = 0.0);
WardMixture runWardMixture(const ItemSums& sums, int nClusters, const ThreadRequest& threads,
                           Console* console, double resolution = 0.0);

#endif
