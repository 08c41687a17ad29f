// Slow, plain re-implementations of the clustering written from the
// definitions, without any of the core's caching or shortcuts: the oracle
// the core is compared with, bit for bit. Two choices of the core are part
// of the definitions used here: a variance below zero counts as 0 where its
// square root is taken, and in the zero-inflated statistics a cluster
// without non-zero observations has non-zero mean 0 and variance 0.
#ifndef KORVANTHEL_REFERENCE_H
#define KORVANTHEL_REFERENCE_H

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <vector>

#include "test_support.h"

namespace reference {

// ln x, or -40 when |x| < 1e-16.
double guardedLog(double x);

// Per-cluster statistics. For the plain criteria mean and var cover all
// observations and nZero, nPos, p0 are unused. Counts of pooled clusters may
// pass 32 bits.
struct Stats {
  std::int64_t n = 0;
  std::int64_t nZero = 0;
  std::int64_t nPos = 0;
  double mean = 0.0;
  double var = 0.0;
  double p0 = 0.0;
};

// Count, mean and one-pass population variance of every item.
std::vector<Stats> plainStatistics(const Items& items);
// Total, zero and non-zero counts, zero proportion, and mean and one-pass
// variance of the non-zero observations of every item.
std::vector<Stats> zeroInflatedStatistics(const Items& items);

double gaussianDistance(std::int64_t n1, double mean1, double var1, std::int64_t n2,
                        double mean2, double var2);
double zeroInflatedLoglike(std::int64_t nZero, std::int64_t nPos, double var, double p0);
double zeroInflatedDistance(const Stats& s1, const Stats& s2, bool zi);
double wardDistance(double nP, double mP, double vP, double nQ, double mQ, double vQ);

Stats poolPlain(const Stats& a, const Stats& b);
Stats poolZeroInflated(const Stats& a, const Stats& b);

enum class Criterion { Ward, Gaussian, ZeroInflated, ZeroInflatedOff };

struct Clustering {
  std::vector<std::vector<double>> table;  // as loaded, before any merge
  std::vector<double> height;              // dim-1 entries, unused ones 0
  std::vector<std::array<int, 2>> merge;   // dim-1 rows, unused ones (0, 0)
  std::vector<Stats> clusters;             // the active slots at the end
  std::vector<int> labels;                 // representative item per active slot
  std::vector<std::vector<double>> finalTable;  // the table after the last merge
};

// Loads the items and agglomerates until nClusters clusters remain, by the
// full rescan of the active triangle at every step.
Clustering cluster(Criterion criterion, const Items& items, int nClusters);
// The same from the items' statistics (plainStatistics or
// zeroInflatedStatistics, as the criterion reads them).
Clustering clusterStatistics(Criterion criterion, std::vector<Stats> slot, int nClusters);

// Leaf order by the insertion into a working list: the children of the
// root first, then each step replaced by its two children, from the last
// step down to the first.
Eigen::VectorXi literalOrder(const Eigen::MatrixXi& merge, int dim);

// The reordered dendrogram built directly as leaf sequences: every cluster's
// layout is formed from its children's layouts, the orientation of each
// child chosen by the end-leaf rules, and a merge row is exchanged when its
// cluster ends up reversed in the final layout.
struct Layout {
  Eigen::MatrixXi merge;
  Eigen::VectorXi order;
};
Layout reorder(const Eigen::MatrixXd& diss, const Eigen::MatrixXi& merge, int dim);

}  // namespace reference

#endif
