/*
 * Both functions score merges with hclustZI::mergeLoss from cluster moments alone, with no engine
 * or table at hand. One replays a finished tree step by step, the other scans candidate groups for
 * a single item; neither keeps state between calls.
 */
#include "exactArithmetic.h"  // first: see there

#include "cutStatistics.h"

#include "hclustZI.h"

#include <algorithm>
#include <stdexcept>

int closestGroup(const std::vector<ClusterMoments>& groups, const ClusterMoments& item, bool zi) {
  int best = -1;
  // Not a threshold: best < 0 admits the first numeric loss whatever its sign, so losses NaN, 2, 2
  // give index 1.
  double least = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double loss = hclustZI::mergeLoss(groups[g], item, zi);
    // Strictly less: a later group never takes a tie, and NaN never wins.
    if (loss == loss && (best < 0 || loss < least)) {
      best = int(g);
      least = loss;
    }
  }
  return best;
}

std::vector<double> treeLosses(const std::vector<ClusterMoments>& node,
                               const std::vector<int>& left, const std::vector<int>& right,
                               int n, bool zi) {
  if (left.size() != right.size()) throw std::invalid_argument("treeLosses: two nodes a step");
  std::vector<double> loss(left.size());
  for (std::size_t s = 0; s < left.size(); ++s) {
    const int a = left[s], b = right[s];
    if (a < 0 || b < 0 || std::size_t(a) >= node.size() || std::size_t(b) >= node.size())
      throw std::invalid_argument("treeLosses: a step joins a node outside the tree");
    // Nodes are numbered in the order they are formed, items first.
    const bool items = a < n && b < n;
    // With n = 4, items 1 and 3 give first 3, second 1; nodes 5 and 2 give first 2, second 5.
    const int first = items ? std::max(a, b) : std::min(a, b);
    const int second = a == first ? b : a;
    loss[s] = reportedHeight(
        hclustZI::mergeLoss(node[std::size_t(first)], node[std::size_t(second)], zi));
  }
  return loss;
}
