// The pooled statistics every engine shares: item sums, cluster counts and
// the one formula by which two groups' means and variances are pooled, and
// the same pooling along a given tree, for the cut.
#ifndef KORVANTHEL_STATISTICS_H
#define KORVANTHEL_STATISTICS_H

#include <cmath>
#include <cstddef>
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
// The variance of a rounding error spread evenly over one step of a grid
// of the given width, which a resolution adds to every item's variance.
inline double roundingVarianceOf(double width) { return width * width / 12.0; }

// The mean and one-pass variance of `divisor` values from their sum and sum
// of squares, and the rounding variance added when it is positive (not at
// all when 0, so that the default keeps its bits: -0.0 stays). Pooling
// averages the items' variances with the counts as weights, so the constant
// is carried, unchanged, into every cluster.
inline PooledMoments momentsOfSums(double sum, double sumOfSquares, double divisor,
                                   double roundingVariance) {
  double mean = sum / divisor;
  double var = sumOfSquares / divisor;
  var = var - mean * mean;
  if (roundingVariance > 0.0) var = var + roundingVariance;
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
  // The item's next value: every path that forms an item's sums adds its
  // values through this one step.
  void add(double v) {
    sum += v;
    sumOfSquares += v * v;
    if (!(v == 0.0)) ++nonZero;
  }
};
inline ValueSums sumOfValues(const double* v, int count) {
  ValueSums s;
  for (int j = 0; j < count; ++j) s.add(v[j]);
  return s;
}

// Carries the sums of items on over their next `columns` values, value j of
// item r being value(r, j), for data read a block at a time: each item's
// values are added in increasing j after those it has, so that an item
// whose values come in consecutive blocks, in their order, ends with the
// sums sumOfValues gives of all of them, bit for bit (a sum is a sequence
// of additions, not a total of partial sums).
template <class Value>
void continueSums(std::vector<ValueSums>& items, int columns, Value value) {
  for (int j = 0; j < columns; ++j)
    for (std::size_t r = 0; r < items.size(); ++r) items[r].add(value(r, j));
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

// Item i of sums as the zero-inflated engine loads it: its counts, and the
// mean and variance of its non-zero values with the rounding variance; an
// item of zeros only has mean and variance 0, so that it weighs nothing in
// a pooling instead of making it NaN.
ClusterMoments itemMoments(const ItemSums& sums, int i, double roundingVariance);

// The union of the items of each of `groups` groups (group[i] in
// [0, groups), or -1 for an item in none), each group's items pooled one at
// a time in their order through poolClusters, the clustering's pooling of
// two clusters; a group without items is the empty cluster.
std::vector<ClusterMoments> poolGroups(const std::vector<ClusterMoments>& items,
                                       const std::vector<int>& group, int groups);

// The statistics of every node of a tree of items.size() items: node i < n
// is item i when members[i] is set and an empty cluster otherwise, node
// n + s the union of nodes left[s] and right[s] (0-based, each below n + s
// and not joined before), for the steps s of the tree in their order. Each
// union is pooled in the order the engines pool it when they build that
// tree, so that the nodes of a tree they built are their clusters bit for
// bit.
std::vector<ClusterMoments> poolAlongTree(const std::vector<ClusterMoments>& items,
                                          const std::vector<char>& members,
                                          const std::vector<int>& left,
                                          const std::vector<int>& right,
                                          Console* console = nullptr);

#endif
