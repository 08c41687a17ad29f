/*
 * Forms the sums of dense items block by block, and pools item statistics up a given tree, one
 * union per step. Both report their work to a WorkMeter as they go.
 */
#include "exactArithmetic.h"  // first: see there

#include "statistics.h"

#include <stdexcept>

#include "console.h"

ItemSums itemSumsOfBlocks(const double* x, int dim, int perItem, Console* console) {
  ItemSums sums(dim);
  WorkMeter meter(console);
  for (int i = 0; i < dim; ++i) {
    // i is widened before the product, so that the offset can pass 2^31.
    const ValueSums s = sumOfValues(x + std::int64_t(i) * perItem, perItem);
    sums.count[std::size_t(i)] = perItem;
    sums.nonZero[std::size_t(i)] = s.nonZero;
    sums.sum[std::size_t(i)] = s.sum;
    sums.sumOfSquares[std::size_t(i)] = s.sumOfSquares;
    meter.add(std::int64_t(perItem) + 1);
  }
  return sums;
}

std::vector<ClusterMoments> poolAlongTree(const std::vector<ClusterMoments>& items,
                                          const std::vector<char>& members,
                                          const std::vector<int>& left,
                                          const std::vector<int>& right, Console* console) {
  const std::size_t n = items.size();
  const std::size_t steps = left.size();
  if (members.size() != n || right.size() != steps)
    throw std::invalid_argument("poolAlongTree: one member flag per item, two children per step");
  std::vector<ClusterMoments> node(n + steps);
  for (std::size_t i = 0; i < n; ++i)
    if (members[i]) node[i] = items[i];
  WorkMeter meter(console);
  for (std::size_t s = 0; s < steps; ++s) {
    const int a = left[s], b = right[s];
    // Step s may use only nodes 0 .. n + s - 1: with n = 3, step 1 joins nodes among 0 to 3 and
    // forms node 4. A later node would still be an empty cluster and would silently add nothing.
    if (a < 0 || b < 0 || std::size_t(a) >= n + s || std::size_t(b) >= n + s)
      throw std::invalid_argument("poolAlongTree: a step joins a node not formed before it");
    node[n + s] = poolClusters(node[std::size_t(a)], node[std::size_t(b)]);
    meter.add(1);
  }
  return node;
}
