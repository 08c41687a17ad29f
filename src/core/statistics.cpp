#include "exactArithmetic.h"  // first: see there

#include "statistics.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "console.h"

ItemSums itemSumsOfBlocks(const double* x, int dim, int perItem, Console* console) {
  ItemSums sums(dim);
  WorkMeter meter(console);
  for (int i = 0; i < dim; ++i) {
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
  // The engines' slots: item i starts in slot i; a step pools the cluster
  // of its higher slot into that of its lower one and moves the cluster of
  // the last slot still in use into the freed one. poolClusters is not
  // bitwise symmetric, so replaying the slots is what pools every node as
  // the engine pooled it.
  std::vector<std::size_t> slotOf(n + steps), nodeAt(n);
  for (std::size_t i = 0; i < n; ++i) slotOf[i] = nodeAt[i] = i;
  std::size_t active = n;
  std::vector<char> open(n + steps, 0);
  std::fill(open.begin(), open.begin() + std::ptrdiff_t(n), char(1));
  WorkMeter meter(console);
  for (std::size_t s = 0; s < steps; ++s) {
    const int a = left[s], b = right[s];
    if (a < 0 || b < 0 || std::size_t(a) >= n + s || std::size_t(b) >= n + s || a == b ||
        !open[std::size_t(a)] || !open[std::size_t(b)])
      throw std::invalid_argument("poolAlongTree: a step joins a node not formed before it");
    const std::size_t low = std::min(slotOf[std::size_t(a)], slotOf[std::size_t(b)]);
    const std::size_t high = std::max(slotOf[std::size_t(a)], slotOf[std::size_t(b)]);
    node[n + s] = poolClusters(node[nodeAt[low]], node[nodeAt[high]]);
    open[std::size_t(a)] = open[std::size_t(b)] = 0;
    open[n + s] = 1;
    nodeAt[low] = n + s;
    slotOf[n + s] = low;
    --active;
    if (high != active) {
      nodeAt[high] = nodeAt[active];
      slotOf[nodeAt[high]] = high;
    }
    meter.add(1);
  }
  return node;
}

ClusterMoments itemMoments(const ItemSums& sums, int i, double roundingVariance) {
  const std::size_t at = std::size_t(i);
  ClusterMoments item;
  item.n = sums.count[at];
  item.nPos = sums.nonZero[at];
  item.nZero = item.n - item.nPos;
  // An item without any observation keeps the NaN moments of 0 / 0, as the
  // engine keeps them.
  if (item.nPos == 0 && item.n > 0) return item;
  const PooledMoments m =
      momentsOfSums(sums.sum[at], sums.sumOfSquares[at], double(item.nPos), roundingVariance);
  item.mean = m.mean;
  item.var = m.var;
  return item;
}

std::vector<ClusterMoments> poolGroups(const std::vector<ClusterMoments>& items,
                                       const std::vector<int>& group, int groups) {
  if (group.size() != items.size() || groups < 0)
    throw std::invalid_argument("poolGroups: one group per item");
  std::vector<ClusterMoments> pooled(static_cast<std::size_t>(groups));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int g = group[i];
    if (g == -1) continue;
    if (g < 0 || g >= groups) throw std::invalid_argument("poolGroups: a group out of range");
    pooled[std::size_t(g)] = poolClusters(pooled[std::size_t(g)], items[i]);
  }
  return pooled;
}
