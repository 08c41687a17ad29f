// The pooled statistics every engine shares: item sums, cluster counts and
// the one formula by which two groups' means and variances are pooled.
#ifndef KORVANTHEL_STATISTICS_H
#define KORVANTHEL_STATISTICS_H

#include <cmath>
#include <cstdint>
#include <vector>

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

#endif
