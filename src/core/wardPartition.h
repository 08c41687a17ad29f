// Ward clustering that also tells which final cluster each item ends in.
// The base engine keeps no record of its merges; this one follows the
// groups through the agglomeration's hooks (which slots merge, which slot
// moves where) and leaves every statistic, distance and choice of pair to
// the base engine's own code, so its results are those of hclustOriginal.
#ifndef KORVANTHEL_WARDPARTITION_H
#define KORVANTHEL_WARDPARTITION_H

#include <vector>

#include "hclustOriginal.h"
#include "loops/indexedLoop.h"
#include "loops/tableFreeLoop.h"

class wardPartition : public hclustOriginal {
 public:
  // Without a table: the table-free loop makes the base engine's merges.
  wardPartition(int nObs, int dim, int nClusters)
      : hclustOriginal(nObs, dim, nClusters, WithoutTable{}), slotGroup_(dim), joined_(dim) {
    for (int i = 0; i < dim; ++i) slotGroup_[i] = joined_[i] = i;
  }

  // Ward's criterion is bounded over boxes of statistics as simply as the
  // likelihood ratios, so the index serves it too.
  void CAH() {
    if (tuning.statisticsIndex != 0) {
      IndexedLoop<wardPartition>(*this, console, tuning).run(nClusters);
    } else {
      TableFreeLoop<wardPartition>(*this, console, tuning).run(nClusters);
    }
  }

  // After CAH: the slot 0 .. nClusters-1 of the final cluster of every item,
  // the slot whose statistics (clusterMean, clusterSize) describe it.
  std::vector<int> itemClusters() {
    const int finalClusters = dim < nClusters ? dim : nClusters;
    std::vector<int> slotOfGroup(std::size_t(dim), -1);
    for (int s = 0; s < finalClusters; ++s) slotOfGroup[slotGroup_[s]] = s;
    std::vector<int> cluster(static_cast<std::size_t>(dim));
    for (int i = 0; i < dim; ++i) cluster[i] = slotOfGroup[rootOf(i)];
    return cluster;
  }

  // Bytes beside the base engine's arrays.
  static double trackingBytes(int dim) { return 2.0 * double(dim) * sizeof(int); }

 private:
  friend class TableFreeLoop<wardPartition>;
  friend class IndexedLoop<wardPartition>;

  // Groups are named by an item; a group that joins another points to it.
  // Only roots of still active groups sit in slots.
  void recordMerge(int, int a, int b, double) { joined_[slotGroup_[b]] = slotGroup_[a]; }
  void moveSlot(int from, int to) {
    hclustOriginal::moveSlot(from, to);
    slotGroup_[to] = slotGroup_[from];
  }

  // Root of item i's chain of joins, shortening the chain on the way.
  int rootOf(int i) {
    int root = i;
    while (joined_[root] != root) root = joined_[root];
    while (joined_[i] != root) {
      int next = joined_[i];
      joined_[i] = root;
      i = next;
    }
    return root;
  }

  std::vector<int> slotGroup_;  // group in each active slot
  std::vector<int> joined_;     // group each group joined, itself for a root
};

#endif
