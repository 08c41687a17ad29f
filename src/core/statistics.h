// The pooled statistics every engine shares: item sums, cluster counts and
// the one formula by which two groups' means and variances are pooled, and
// the same pooling along a given tree, for the cut.
#ifndef KORVANTHEL_STATISTICS_H
#define KORVANTHEL_STATISTICS_H

#include <cmath>
#include <cstdint>
#include <vector>

class Console;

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

// One item's sums as the statistics pass forms them: its count values added
// from +0.0 in their order, every one (a zero adds nothing), and how many
// are other than 0 (a NaN among them).
struct ValueSums {
  double sum = 0.0;
  double sumOfSquares = 0.0;
  int nonZero = 0;
};
inline ValueSums sumOfValues(const double* v, int count) {
  ValueSums s;
  for (int j = 0; j < count; ++j) {
    s.sum += v[j];
    s.sumOfSquares += v[j] * v[j];
    if (!(v[j] == 0.0)) ++s.nonZero;
  }
  return s;
}

// The sums of items laid out as dim consecutive blocks of perItem values,
// added exactly as the statistics pass adds them: each from +0.0 in the
// item's order, every value (a zero adds nothing), a NaN counted as
// non-zero. What R reports of dense items and hands to the cut.
ItemSums itemSumsOfBlocks(const double* x, int dim, int perItem, Console* console = nullptr);

// A cluster's statistics as the zero-inflated criterion pools them: n
// observations, nZero of them exact zeros, nPos not, and the mean and
// variance of the non-zero ones (0 and 0 when there are none).
struct ClusterMoments {
  ClusterCount n = 0, nZero = 0, nPos = 0;
  double mean = 0.0, var = 0.0;
};

// The union of two clusters, its moments weighted by the non-zero counts
// through poolMoments, as the engines pool: a cluster without non-zero
// values weighs nothing.
inline ClusterMoments poolClusters(const ClusterMoments& a, const ClusterMoments& b) {
  ClusterMoments s;
  s.n = a.n + b.n;
  s.nZero = a.nZero + b.nZero;
  s.nPos = a.nPos + b.nPos;
  if (s.nPos > 0) {
    const PooledMoments pooled = poolMoments(double(a.nPos), a.mean, a.var, double(b.nPos),
                                             b.mean, b.var, double(s.nPos));
    s.mean = pooled.mean;
    s.var = pooled.var;
  }
  return s;
}

// The statistics of every node of a tree of items.size() items: node i < n
// is item i when members[i] is set and an empty cluster otherwise, node
// n + s the union of nodes left[s] and right[s] (0-based, each below
// n + s), for the steps s of the tree in their order.
std::vector<ClusterMoments> poolAlongTree(const std::vector<ClusterMoments>& items,
                                          const std::vector<char>& members,
                                          const std::vector<int>& left,
                                          const std::vector<int>& right,
                                          Console* console = nullptr);

#endif
