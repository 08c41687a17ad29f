// Bootstrap support of a tree: the item sums of a replicate whose value
// positions were drawn with replacement, formed from the multiplicities of
// the positions without building the replicate's values, and which branches
// of a tree the tree of a replicate has again, by leaf set.
#ifndef KORVANTHEL_SUPPORT_H
#define KORVANTHEL_SUPPORT_H

#include <Eigen/Dense>
#include <vector>

#include "console.h"
#include "statistics.h"

// The sums of a replicate of dim items laid out as consecutive blocks of
// perItem values that takes position j of every item multiplicity[j] times
// (the multiplicities add up to perItem): count perItem, nonZero the
// multiplicities of the non-zero values added, sum and sumOfSquares the
// terms m * v and m * (v * v), added from +0.0 in increasing position.
// Whole numbers (counts) give the sums of the replicate's values bit for
// bit, in whatever order these were laid out. Polls console now and then.
ItemSums resampledSumsOfBlocks(const double* x, int dim, int perItem,
                               const std::vector<int>& multiplicity, Console* console = nullptr);

// The leaves of a tree of n = merge.rows() + 1 items laid out so that every
// branch's leaves are consecutive: item i (0-based) at position[i], the
// branch of step s (0-based) over positions first[s] .. last[s]. merge is in
// R's convention (-k for item k, +t for step t, both 1-based).
struct BranchSpans {
  std::vector<int> position;
  std::vector<int> first;
  std::vector<int> last;
};

// Throws std::invalid_argument unless merge is a tree of at least 2 items
// in R's convention: every entry an item or an earlier step, each used once.
BranchSpans branchSpans(const Eigen::MatrixXi& merge);

// Per step of the tree whose spans are given, whether some step of `other`,
// a tree of the same items (checked as branchSpans checks), joins exactly
// the same leaves. A leaf set of `other` is a branch of the tree exactly
// when its positions are consecutive and span a branch: O(n log n) in all.
std::vector<char> branchesFound(const BranchSpans& spans, const Eigen::MatrixXi& other);

#endif
