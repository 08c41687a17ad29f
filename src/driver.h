// One complete clustering: the data vector laid out as dim items of perItem
// consecutive values, the zero-inflated engine run down to one cluster, the
// leaf order and the optional reordering. The R list is built by Cpp_hclust
// (driver.cpp, with the R glue); everything declared here is free of R.
#ifndef KORVANTHEL_DRIVER_H
#define KORVANTHEL_DRIVER_H

#include <Eigen/Dense>
#include <cstdint>

#include "console.h"

// Throws std::invalid_argument naming the argument when a call falls outside
// what the driver can do: dim >= 2, perItem >= 0, dim * perItem within 32
// bits, and x holding at least dim * perItem values.
void checkLimits(int dim, int perItem, std::int64_t length);

// Bytes one clustering of dim items of perItem values needs at its peak: the
// returned dim x dim matrix, the engine's triangular table, its per-item
// arrays and the copy of the data.
double requiredBytes(int dim, int perItem);

// Bytes this process can still obtain: physical memory or what the address
// space limit leaves, whichever is smaller.
double obtainableBytes();

// Throws std::bad_alloc when requiredBytes exceeds obtainableBytes, before
// anything large is allocated.
void checkMemory(int dim, int perItem);

// Runs the clustering. diss receives the dim x dim dissimilarity matrix,
// column-major (every entry is written); height, merge and order are
// resized here. Progress and interrupts go to console.
void runClustering(const double* x, int dim, int perItem, bool zi, bool reorder, double* diss,
                   Eigen::VectorXd& height, Eigen::MatrixXi& merge, Eigen::VectorXi& order,
                   Console* console);

// Sum-of-squares clustering of the items down to nClusters clusters and the
// one-dimensional mixture derived from it.
struct WardMixture {
  Eigen::VectorXd mean;        // cluster centres
  double sd = 0.0;             // common standard deviation
  Eigen::VectorXd proportion;  // share of the observations per cluster
  Eigen::VectorXi membership;  // best-fitting centre per item, 1-based
  Eigen::VectorXi size;        // observations per cluster
};

// Throws std::invalid_argument unless 1 <= nClusters <= dim.
void checkClusterCount(int nClusters, int dim);

// Bytes a Ward clustering needs at its peak.
double requiredWardBytes(int dim, int perItem, int nClusters);

WardMixture runWardMixture(const double* x, int dim, int perItem, int nClusters,
                           Console* console);

#ifndef KORVANTHEL_WITHOUT_R
#include <RcppEigen.h>

// The result list "diss", "height", "merge", "order" of one clustering,
// built in R's memory. With showProgress a progress bar goes to R's console.
Rcpp::List Cpp_hclust(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, bool zi,
                      bool reorder, bool showProgress = false);

// "mean", "sd", "proportion", "membership", "size" of a Ward mixture.
Rcpp::List Cpp_ward(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, int nClusters);
#endif

#endif
