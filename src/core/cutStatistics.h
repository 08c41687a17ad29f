// The criterion outside the agglomeration, for the cut: the losses of the
// steps of a tree recomputed from its nodes, and the group an item left out
// of the cut's choice joins.
#ifndef KORVANTHEL_CUTSTATISTICS_H
#define KORVANTHEL_CUTSTATISTICS_H

#include <vector>

#include "statistics.h"

// The loss of each step s joining nodes left[s] and right[s] (0-based:
// items below n, step t's cluster n + t, node holding n + steps nodes as
// poolAlongTree gives them) by the criterion, the two clusters taken in the
// order the engines last wrote their entry: the cluster formed later second,
// and of two items the higher first; a negative loss reported as 0, as the
// tree reports it. On the tree an engine built, its heights bit for bit.
std::vector<double> treeLosses(const std::vector<ClusterMoments>& node,
                               const std::vector<int>& left, const std::vector<int>& right,
                               int n, bool zi);

// The index of the group whose merge with `item` (group first, item second)
// loses the least by the criterion (hclustZI::mergeLoss), or -1 when no
// loss is a number. On an exact tie the lowest index wins: the choice must
// not rest on the order in which groups happen to be compared, and the
// groups are numbered as the cut numbers them, from left to right along
// the tree's leaves, so the lowest is the leftmost. An item of zeros only loses, in exact
// arithmetic, as much against any two groups of equal counts; rounded, the
// two losses can still differ in their last bits, and the smaller wins, as
// the clustering itself would choose.
int closestGroup(const std::vector<ClusterMoments>& groups, const ClusterMoments& item, bool zi);

#endif
