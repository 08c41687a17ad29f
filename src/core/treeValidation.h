// The one check of a tree that the package is handed or reads: every
// function that takes a tree (a cut, a summary, a rescaling, a tree read
// from a file) runs it first, so that a broken tree is refused with the
// field at fault named, never handed on to code that trusts it (R's
// cutree() reads the merge table without bounds checks).
#ifndef KORVANTHEL_TREEVALIDATION_H
#define KORVANTHEL_TREEVALIDATION_H

#include <cstdint>
#include <string>

#include "console.h"

// One numeric field of a tree as the host stores it: 32-bit integers, whose
// smallest value stands for a missing one (R's NA), or doubles.
struct TreeNumbers {
  enum class Kind { Absent, NotNumbers, Integers, Doubles };
  Kind kind = Kind::Absent;
  const int* integers = nullptr;
  const double* doubles = nullptr;
  std::int64_t length = 0;

  // The i-th value as a double, NaN when missing.
  double at(std::int64_t i) const;
};

// The fields of a tree: the merge table (a matrix, column-major, in R's
// convention: row s joins two of the items -1..-n and the clusters formed at
// rows 1..s-1), the heights, the leaf order, the labels' count and the
// values per item.
struct TreeFields {
  TreeNumbers merge;
  std::int64_t mergeRows = -1;  // -1: merge is not a matrix
  std::int64_t mergeColumns = -1;
  TreeNumbers height;
  TreeNumbers order;
  std::int64_t labels = -1;  // -1: no labels
  TreeNumbers perItem;       // Absent: the tree does not record it
};

// The first fault found, if any: the field ("merge", "height", "order",
// "labels", "perItem"; empty when the tree is sound) and what is wrong with
// it, in words that name the field's entry.
struct TreeFault {
  std::string field;
  std::string what;
  bool sound() const { return field.empty(); }
};

// Checks, in time and memory linear in the items and polling `console`:
// the merge table is a matrix of two columns and at least one row whose
// entries are whole numbers, items within -n..-1 and clusters within
// 1..s-1 at row s (so no cycle), every item and every cluster but the last
// joined exactly once; n-1 heights, finite and not negative; the order a
// permutation of 1..n; n labels when there are labels; perItem, when
// recorded, a whole number from 1 to 2^31 - 1.
TreeFault validateTree(const TreeFields& tree, Console* console);

#endif
