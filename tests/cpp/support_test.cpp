// The sums of bootstrap replicates against the statistics pass over the
// replicate's own values, dense blocks against sparse rows, and the branches
// a tree shares with another against leaf sets compared directly.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "sparse.h"
#include "statistics.h"
#include "support.h"
#include "test_support.h"

namespace {

// Multiplicities of perItem positions drawn with replacement.
std::vector<int> drawPositions(std::mt19937_64& rng, int perItem) {
  // Makes perItem draws, so the counts add up to perItem; for perItem 3 the draws 0, 2, 2 give {1,
  // 0, 2}.
  std::vector<int> times(std::size_t(perItem), 0);
  for (int d = 0; d < perItem; ++d) ++times[std::size_t(uniformInt(rng, 0, perItem - 1))];
  return times;
}

// The item counts are asserted first because the loop indexes both sides by a's count. A failed
// assertion leaves only this helper, and the calling test goes on.
void expectSameSums(const ItemSums& a, const ItemSums& b) {
  ASSERT_EQ(a.items(), b.items());
  for (int i = 0; i < a.items(); ++i) {
    const std::size_t at = std::size_t(i);
    EXPECT_EQ(a.count[at], b.count[at]) << "item " << i;
    EXPECT_EQ(a.nonZero[at], b.nonZero[at]) << "item " << i;
    EXPECT_TRUE(sameValue(a.sum[at], b.sum[at])) << "item " << i;
    EXPECT_TRUE(sameValue(a.sumOfSquares[at], b.sumOfSquares[at])) << "item " << i;
  }
}

// Whole numbers keep the comparison exact: an item's sum of squares is at most 25 * 900 * 900 =
// 20,250,000, which a double holds without rounding, so multiplying by a count and adding
// repeatedly agree.
TEST(ResampledSums, OfWholeNumbersAreThoseOfTheReplicatesValues) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int dim = uniformInt(rng, 2, 30), perItem = uniformInt(rng, 1, 25);
    std::vector<double> x(std::size_t(dim) * perItem);
    // At least about a quarter of the values are zeros, so that nonZero and count differ.
    for (double& v : x) v = uniformInt(rng, 0, 3) == 0 ? 0.0 : double(uniformInt(rng, -50, 900));
    const std::vector<int> times = drawPositions(rng, perItem);
    // The replicate laid out: position j of every item times[j] times.
    std::vector<double> replicate;
    for (int i = 0; i < dim; ++i)
      for (int j = 0; j < perItem; ++j)
        for (int t = 0; t < times[std::size_t(j)]; ++t)
          replicate.push_back(x[std::size_t(i) * perItem + j]);
    // The multiplicities add up to perItem, so the replicate has the same block shape as x: values
    // {5, 0, 7} with times {1, 0, 2} become 5, 7, 7.
    expectSameSums(resampledSumsOfBlocks(x.data(), dim, perItem, times),
                   itemSumsOfBlocks(replicate.data(), dim, perItem));
  }
}

// Both sides resample with the same multiplicities here, so the values need not be whole numbers;
// rows are the items and columns their positions.
TEST(ResampledSums, OfSparseRowsEqualThoseOfDenseBlocksBitForBit) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const int rows = uniformInt(rng, 1, 20), cols = uniformInt(rng, 1, 20);
    Items items = randomItems(rng, rows, cols);
    // About a third of the cells become zeros of either sign, which the sparse rows store
    // explicitly and must count as the dense blocks do.
    for (double& v : items.x)
      if (uniformInt(rng, 0, 2) == 0) v = uniformInt(rng, 0, 1) ? 0.0 : -0.0;
    const std::vector<int> times = drawPositions(rng, cols);
    const ItemSums dense = resampledSumsOfBlocks(items.x.data(), rows, cols, times);
    for (SparseLayout layout : {SparseLayout::Columns, SparseLayout::Rows}) {
      // Every cell stored, zeros included, as the slots of either layout.
      const bool byColumns = layout == SparseLayout::Columns;
      // Slots run over the major dimension and pointers has major + 1 entries. For 2 rows and 3
      // columns stored by columns, pointers is {0, 2, 4, 6} and indices is 0, 1 three times.
      const int major = byColumns ? cols : rows, minor = byColumns ? rows : cols;
      std::vector<int> dims{rows, cols}, pointers{0}, indices;
      std::vector<double> values;
      for (int k = 0; k < major; ++k) {
        for (int m = 0; m < minor; ++m) {
          indices.push_back(m);
          // x is row by row in both cases, so by columns the cell is row m, column k, and by rows
          // it is row k, column m.
          values.push_back(byColumns ? items.x[std::size_t(m) * cols + k]
                                     : items.x[std::size_t(k) * cols + m]);
        }
        pointers.push_back(int(indices.size()));
      }
      // Filled only once the vectors have stopped growing, since a later push_back could move the
      // storage these pointers refer to.
      SparseMatrixView view;
      view.className = byColumns ? "dgCMatrix" : "dgRMatrix";
      view.layout = layout;
      view.dims = {dims.data(), 2};
      view.pointers = {pointers.data(), std::int64_t(pointers.size())};
      view.indices = {indices.data(), std::int64_t(indices.size())};
      view.doubles = {values.data(), std::int64_t(values.size())};
      checkSparseEntries(view);
      expectSameSums(resampledSumsOfRows(view, times), dense);
    }
  }
}

// Two items of two positions: {2} is too short, while {3, -1} has the right length and even the
// right total, so only its negative entry gives it away.
TEST(ResampledSums, RefuseMultiplicitiesThatDoNotFit) {
  const std::vector<double> x{1, 2, 3, 4};
  EXPECT_THROW(resampledSumsOfBlocks(x.data(), 2, 2, {2}), std::invalid_argument);
  EXPECT_THROW(resampledSumsOfBlocks(x.data(), 2, 2, {3, -1}), std::invalid_argument);
}

// The items under every step, as sets, straight from the merge table.
std::vector<std::set<int>> leafSets(const Eigen::MatrixXi& merge) {
  // A negative entry -i is item i; a positive entry e is the branch made by step e, counted from
  // 1. Rows are taken in order because a step copies sets completed earlier: {-1, -2}, {1, -3}
  // gives {1, 2}, then {1, 2, 3}.
  std::vector<std::set<int>> sets(std::size_t(merge.rows()));
  for (int s = 0; s < merge.rows(); ++s)
    for (int c = 0; c < 2; ++c) {
      const int e = merge(s, c);
      if (e < 0)
        sets[std::size_t(s)].insert(-e);
      else
        sets[std::size_t(s)].insert(sets[std::size_t(e - 1)].begin(),
                                    sets[std::size_t(e - 1)].end());
    }
  return sets;
}

TEST(BranchSpans, LayEveryBranchOutAsItsOwnConsecutivePositions) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    const int dim = uniformInt(rng, 2, 40);
    const Eigen::MatrixXi merge = randomMergeTable(rng, dim);
    const BranchSpans spans = branchSpans(merge);
    // The positions must be a permutation of 0 to dim - 1; with a gap or a duplicate the ranges
    // below would mean nothing.
    std::vector<int> sorted = spans.position;
    std::sort(sorted.begin(), sorted.end());
    for (int p = 0; p < dim; ++p) ASSERT_EQ(sorted[std::size_t(p)], p);
    const std::vector<std::set<int>> sets = leafSets(merge);
    for (int s = 0; s < dim - 1; ++s) {
      // Collects the items whose position lies between first and last, both included. Equality
      // with the leaf set shows that the range misses no item and takes in no foreign one.
      std::set<int> spanned;
      for (int i = 1; i <= dim; ++i) {
        const int p = spans.position[std::size_t(i - 1)];
        if (p >= spans.first[std::size_t(s)] && p <= spans.last[std::size_t(s)])
          spanned.insert(i);
      }
      EXPECT_EQ(spanned, sets[std::size_t(s)]) << "step " << s + 1;
    }
  }
}

TEST(BranchesFound, AreTheStepsWhoseLeafSetsTheOtherTreeHas) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    const int dim = uniformInt(rng, 2, 12);
    const Eigen::MatrixXi merge = randomMergeTable(rng, dim);
    // Small trees share many branches with random ones; a tree shares all
    // of its own, its rows' entries exchanged or not.
    Eigen::MatrixXi other = randomMergeTable(rng, dim);
    if (round % 10 == 0) {
      other = merge;
      for (int s = 0; s < dim - 1; ++s)
        if (uniformInt(rng, 0, 1)) std::swap(other(s, 0), other(s, 1));
    }
    // The last step of either tree holds every item, so at least that branch is shared in each
    // round.
    const std::vector<std::set<int>> mine = leafSets(merge), theirs = leafSets(other);
    const std::vector<char> found = branchesFound(branchSpans(merge), other);
    ASSERT_EQ(int(found.size()), dim - 1);
    for (int s = 0; s < dim - 1; ++s) {
      // The set may belong to any step of the other tree, as two trees can make the same branch at
      // different steps.
      const bool shared =
          std::find(theirs.begin(), theirs.end(), mine[std::size_t(s)]) != theirs.end();
      EXPECT_EQ(found[std::size_t(s)] != 0, shared) << "round " << round << ", step " << s + 1;
    }
  }
}

TEST(BranchSpans, RefuseTablesThatAreNotTrees) {
  // Two steps join three items, so valid entries are items -1 to -3 and, in the second row only,
  // step 1.
  Eigen::MatrixXi merge(2, 2);
  merge << -1, -2, 1, -1;  // item 1 twice
  EXPECT_THROW(branchSpans(merge), std::invalid_argument);
  merge << -1, -2, 2, -3;  // a step before it is made
  EXPECT_THROW(branchSpans(merge), std::invalid_argument);
  merge << -1, -2, 1, -4;  // no item 4 among 3
  EXPECT_THROW(branchSpans(merge), std::invalid_argument);
  Eigen::MatrixXi good(2, 2);
  good << -1, -2, 1, -3;
  Eigen::MatrixXi small(1, 2);
  small << -1, -2;
  // Each table is a tree by itself; what must be refused is comparing three items with two.
  EXPECT_THROW(branchesFound(branchSpans(good), small), std::invalid_argument);
}

}  // namespace
