// The free passes over items that R reads instead of forming them itself:
// the sums and the shape of dense blocks, the same carried over blocks of a
// matrix read in pieces, the pooling along a tree, and whether the values
// are counts.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "countValues.h"
#include "rowShape.h"
#include "sparse.h"
#include "statistics.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dense blocks stored as a compressed-rows matrix with every cell an entry,
// zeros included: the sparse passes skip the zeros that the dense ones add.
struct FullRows {
  std::vector<int> dims, pointers, indices;
  std::vector<double> cells;
  FullRows(const std::vector<double>& x, int dim, int perItem) : dims{dim, perItem}, cells(x) {
    for (int i = 0; i <= dim; ++i) pointers.push_back(i * perItem);
    for (int i = 0; i < dim; ++i)
      for (int j = 0; j < perItem; ++j) indices.push_back(j);
  }
  SparseMatrixView view() const {
    SparseMatrixView m;
    m.className = "dgRMatrix";
    m.layout = SparseLayout::Rows;
    m.dims = {dims.data(), std::int64_t(dims.size())};
    m.pointers = {pointers.data(), std::int64_t(pointers.size())};
    m.indices = {indices.data(), std::int64_t(indices.size())};
    m.doubles = {cells.data(), std::int64_t(cells.size())};
    return m;
  }
};

TEST(DenseItemSums, AddEveryValueInOrderAndCountNaNAsNonZero) {
  // Item 0: 0.1 + 0.2 + 0.3 in this order is 0.6000000000000001 in double
  // (0.6 when added in extended precision and rounded once).
  const std::vector<double> x = {0.1, 0.2, 0.3, 0.0, -0.0, 2.0, 0.0, 0.0, 0.0, 1.5, kNaN, 0.0};
  const ItemSums s = itemSumsOfBlocks(x.data(), 4, 3);
  const std::vector<int> nonZero = {3, 1, 0, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.count[i], 3);
    EXPECT_EQ(s.nonZero[i], nonZero[i]) << i;
  }
  EXPECT_EQ(bitsOf(s.sum[0]), bitsOf(0.6000000000000001));
  EXPECT_NE(bitsOf(s.sum[0]), bitsOf(0.6));
  EXPECT_EQ(bitsOf(s.sum[1]), bitsOf(2.0));
  EXPECT_EQ(bitsOf(s.sumOfSquares[1]), bitsOf(4.0));
  // A sum of zeros only starts at +0.0 and stays there.
  EXPECT_EQ(bitsOf(s.sum[2]), bitsOf(0.0));
  EXPECT_TRUE(std::isnan(s.sum[3]));
}

TEST(DenseItemSums, EqualTheSumsOfTheSameRowsStoredSparse) {
  std::mt19937_64 rng(7);
  const int dim = 40, perItem = 13;
  const std::vector<double> x = randomItems(rng, dim, perItem).x;
  const ItemSums dense = itemSumsOfBlocks(x.data(), dim, perItem);
  const FullRows rows(x, dim, perItem);
  const ItemSums sparse = itemSumsOfRows(rows.view());
  for (int i = 0; i < dim; ++i) {
    EXPECT_EQ(dense.count[i], sparse.count[i]);
    EXPECT_EQ(dense.nonZero[i], sparse.nonZero[i]);
    EXPECT_TRUE(sameValue(dense.sum[i], sparse.sum[i])) << i;
    EXPECT_TRUE(sameValue(dense.sumOfSquares[i], sparse.sumOfSquares[i])) << i;
  }
}

TEST(DenseItemShape, DeviationsOfTheNonZeroValuesAndWhetherTheyDiffer) {
  // Rows: {1, 0, 3} about 2; {5, 5, 0} about 5; {0, 0, 0}; {2, 0, 0} about 2.
  const std::vector<double> x = {1, 0, 3, 5, 5, 0, 0, 0, 0, 2, 0, 0};
  const std::vector<double> mean = {2, 5, 0, 2};
  const RowShape shape = rowShapeOfBlocks(x.data(), 4, 3, mean.data(), nullptr);
  struct Expected {
    double squares, cubes, fourth;
    int differs;
  };
  const Expected expected[] = {{2, 0, 2, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shape.squares[i], expected[i].squares) << i;
    EXPECT_EQ(shape.cubes[i], expected[i].cubes) << i;
    EXPECT_EQ(shape.fourthPowers[i], expected[i].fourth) << i;
    EXPECT_EQ(shape.differs[i], expected[i].differs) << i;
  }
  // Skewed values: {1, 2, 6} about 3 give 4 + 1 + 9, -8 - 1 + 27, 16 + 1 + 81.
  const std::vector<double> y = {1, 2, 6};
  const double three = 3;
  const RowShape skewed = rowShapeOfBlocks(y.data(), 1, 3, &three, nullptr);
  EXPECT_EQ(skewed.squares[0], 14);
  EXPECT_EQ(skewed.cubes[0], 18);
  EXPECT_EQ(skewed.fourthPowers[0], 98);
}

TEST(DenseItemShape, EqualsTheShapeOfTheSameRowsStoredSparse) {
  std::mt19937_64 rng(11);
  const int dim = 40, perItem = 10;
  const std::vector<double> x = randomItems(rng, dim, perItem).x;
  std::vector<double> mean;
  std::normal_distribution<double> normal;
  for (int i = 0; i < dim; ++i) mean.push_back(normal(rng));
  const RowShape dense = rowShapeOfBlocks(x.data(), dim, perItem, mean.data(), nullptr);
  const FullRows rows(x, dim, perItem);
  const RowShape sparse = rowShapeOfRows(rows.view(), mean.data(), nullptr);
  for (int i = 0; i < dim; ++i) {
    EXPECT_TRUE(sameValue(dense.squares[i], sparse.squares[i])) << i;
    EXPECT_TRUE(sameValue(dense.cubes[i], sparse.cubes[i])) << i;
    EXPECT_TRUE(sameValue(dense.fourthPowers[i], sparse.fourthPowers[i])) << i;
    EXPECT_EQ(dense.differs[i], sparse.differs[i]);
  }
}

// Items of perItem values (item-major in x) read as a grid of blocks: rows
// cut at rowCuts, columns at columnCuts, blocks visited down the rows and
// then across the columns, as a block reader visits them; visit(rows,
// firstRow, firstColumn, columns, value) gets one block, value(r, j) its
// value at row r and column j.
template <class Visit>
void visitBlocks(const std::vector<double>& x, int dim, int perItem,
                 const std::vector<int>& rowCuts, const std::vector<int>& columnCuts,
                 Visit visit) {
  std::vector<int> rowEdges = {0}, columnEdges = {0};
  rowEdges.insert(rowEdges.end(), rowCuts.begin(), rowCuts.end());
  rowEdges.push_back(dim);
  columnEdges.insert(columnEdges.end(), columnCuts.begin(), columnCuts.end());
  columnEdges.push_back(perItem);
  for (std::size_t c = 0; c + 1 < columnEdges.size(); ++c)
    for (std::size_t r = 0; r + 1 < rowEdges.size(); ++r) {
      const int row0 = rowEdges[r], column0 = columnEdges[c];
      visit(rowEdges[r + 1] - row0, row0, column0, columnEdges[c + 1] - column0,
            [&, row0, column0](std::size_t i, int j) {
              return x[std::size_t(row0 + int(i)) * std::size_t(perItem) +
                       std::size_t(column0 + j)];
            });
    }
}

// The grids the block readers can lay over 40 items of 13 values: whole
// matrix, whole rows, parts of rows, single columns, uneven cuts.
const struct Grid {
  std::vector<int> rowCuts, columnCuts;
} kGrids[] = {{{}, {}},
              {{7, 20, 33}, {}},
              {{}, {5}},
              {{10, 20, 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
              {{1, 39}, {6, 7}}};

TEST(BlockSums, CarriedOverBlocksInColumnOrderAreTheSumsOfWholeItems) {
  // 0.1 + 0.2 + 0.3, added in this order, is 0.6000000000000001; a block of
  // {0.1} and one of {0.2, 0.3} whose totals were added would give 0.6.
  std::vector<ValueSums> one(1);
  const std::vector<double> x = {0.1, 0.2, 0.3};
  visitBlocks(x, 1, 3, {}, {1}, [&](int, int, int, int columns, auto value) {
    continueSums(one, columns, value);
  });
  EXPECT_EQ(bitsOf(one[0].sum), bitsOf(0.6000000000000001));
  EXPECT_EQ(bitsOf(0.1 + (0.2 + 0.3)), bitsOf(0.6));

  std::mt19937_64 rng(19);
  const int dim = 40, perItem = 13;
  const std::vector<double> values = randomItems(rng, dim, perItem).x;
  const ItemSums whole = itemSumsOfBlocks(values.data(), dim, perItem);
  for (const Grid& grid : kGrids) {
    std::vector<ValueSums> items(static_cast<std::size_t>(dim));
    visitBlocks(values, dim, perItem, grid.rowCuts, grid.columnCuts,
                [&](int rows, int row0, int, int columns, auto value) {
                  std::vector<ValueSums> block(items.begin() + row0,
                                               items.begin() + row0 + rows);
                  continueSums(block, columns, value);
                  std::copy(block.begin(), block.end(), items.begin() + row0);
                });
    for (int i = 0; i < dim; ++i) {
      EXPECT_EQ(items[std::size_t(i)].nonZero, whole.nonZero[std::size_t(i)]) << i;
      EXPECT_EQ(bitsOf(items[std::size_t(i)].sum), bitsOf(whole.sum[std::size_t(i)])) << i;
      EXPECT_EQ(bitsOf(items[std::size_t(i)].sumOfSquares),
                bitsOf(whole.sumOfSquares[std::size_t(i)]))
          << i;
    }
  }
}

TEST(BlockShape, CarriedOverBlocksInColumnOrderIsTheShapeOfWholeItems) {
  std::mt19937_64 rng(23);
  const int dim = 40, perItem = 13;
  Items data = randomItems(rng, dim, perItem);
  // Item 0 of one value and zeros: its values differ in no block.
  for (int j = 0; j < perItem; ++j) data.x[std::size_t(j)] = j % 3 == 0 ? 2.5 : 0.0;
  std::vector<double> mean;
  std::normal_distribution<double> normal;
  for (int i = 0; i < dim; ++i) mean.push_back(normal(rng));
  const RowShape whole = rowShapeOfBlocks(data.x.data(), dim, perItem, mean.data(), nullptr);
  ASSERT_EQ(whole.differs[0], 0);
  for (const Grid& grid : kGrids) {
    ShapeProgress items(dim);
    visitBlocks(data.x, dim, perItem, grid.rowCuts, grid.columnCuts,
                [&](int rows, int row0, int, int columns, auto value) {
                  ShapeProgress block(rows);
                  for (int r = 0; r < rows; ++r) {
                    const std::size_t from = std::size_t(row0 + r), to = std::size_t(r);
                    block.shape.squares[to] = items.shape.squares[from];
                    block.shape.cubes[to] = items.shape.cubes[from];
                    block.shape.fourthPowers[to] = items.shape.fourthPowers[from];
                    block.shape.differs[to] = items.shape.differs[from];
                    block.first[to] = items.first[from];
                    block.seen[to] = items.seen[from];
                  }
                  continueShape(block, mean.data() + row0, columns,
                                [&value](int r, int j) { return value(std::size_t(r), j); });
                  for (int r = 0; r < rows; ++r) {
                    const std::size_t to = std::size_t(row0 + r), from = std::size_t(r);
                    items.shape.squares[to] = block.shape.squares[from];
                    items.shape.cubes[to] = block.shape.cubes[from];
                    items.shape.fourthPowers[to] = block.shape.fourthPowers[from];
                    items.shape.differs[to] = block.shape.differs[from];
                    items.first[to] = block.first[from];
                    items.seen[to] = block.seen[from];
                  }
                });
    for (std::size_t i = 0; i < std::size_t(dim); ++i) {
      EXPECT_EQ(bitsOf(items.shape.squares[i]), bitsOf(whole.squares[i])) << i;
      EXPECT_EQ(bitsOf(items.shape.cubes[i]), bitsOf(whole.cubes[i])) << i;
      EXPECT_EQ(bitsOf(items.shape.fourthPowers[i]), bitsOf(whole.fourthPowers[i])) << i;
      EXPECT_EQ(items.shape.differs[i], whole.differs[i]) << i;
    }
  }
}

TEST(PoolAlongTree, NodesPoolTheirMembersAndEmptyClustersWeighNothing) {
  // Item 0: values 1, 1, 0; item 1: 3, 3, 0; item 2: 0, 0, 0; item 3: 2, 6, 4.
  const std::vector<ClusterMoments> items = {
      {3, 1, 2, 1.0, 0.0}, {3, 1, 2, 3.0, 0.0}, {3, 3, 0, 0.0, 0.0}, {3, 0, 3, 4.0, 8.0 / 3.0}};
  // Steps: (0, 1) -> node 4, (4, 2) -> node 5, (5, 3) -> node 6.
  const std::vector<int> left = {0, 4, 5}, right = {1, 2, 3};
  struct Case {
    std::vector<char> members;
    ClusterMoments top;  // node 6, computed by hand from the values
  };
  const Case cases[] = {
      // Non-zero values 1 1 3 3 2 6 4: mean 20 / 7, variance 76 / 7 - (20 / 7)^2.
      {{1, 1, 1, 1}, {12, 5, 7, 20.0 / 7.0, 76.0 / 7.0 - 400.0 / 49.0}},
      // Without item 3: 1 1 3 3, mean 2, variance 1.
      {{1, 1, 1, 0}, {9, 5, 4, 2.0, 1.0}},
      // Item 3 alone.
      {{0, 0, 0, 1}, {3, 0, 3, 4.0, 8.0 / 3.0}},
  };
  for (const Case& c : cases) {
    const std::vector<ClusterMoments> node = poolAlongTree(items, c.members, left, right);
    ASSERT_EQ(node.size(), 7u);
    EXPECT_EQ(node[6].n, c.top.n);
    EXPECT_EQ(node[6].nZero, c.top.nZero);
    EXPECT_EQ(node[6].nPos, c.top.nPos);
    EXPECT_NEAR(node[6].mean, c.top.mean, 1e-14);
    EXPECT_NEAR(node[6].var, c.top.var, 1e-13);
    // A cluster of zeros adds its counts and leaves the moments alone.
    EXPECT_EQ(bitsOf(node[5].mean), bitsOf(node[4].mean));
    EXPECT_EQ(bitsOf(node[5].var), bitsOf(node[4].var));
  }
}

TEST(PoolAlongTree, RefusesAStepThatJoinsANodeNotYetFormed) {
  const std::vector<ClusterMoments> items(2);
  const std::vector<char> members = {1, 1};
  EXPECT_THROW(poolAlongTree(items, members, {0}, {2}), std::invalid_argument);
  EXPECT_THROW(poolAlongTree(items, members, {-1}, {1}), std::invalid_argument);
  EXPECT_THROW(poolAlongTree(items, {1}, {0}, {1}), std::invalid_argument);
}

TEST(AllCounts, WholeNumbersOfAtLeastZeroOnlyAcrossChunks) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    bool counts;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{0.0, -0.0, 1.0, 7.0, 1e15, 9007199254740993.0}, true},
      {{0.0, 2.0, 0.5}, false},
      {{3.0, -1.0}, false},
      {{1.0, kNaN}, false},
      {{1.0, inf}, false},
      {{-inf}, false},
      {{1.0 - 1e-16}, false},
  };
  for (const Case& c : cases) {
    const bool got = allCounts(std::int64_t(c.values.size()),
                               [&c](std::int64_t i) { return c.values[std::size_t(i)]; }, nullptr);
    EXPECT_EQ(got, c.counts) << c.values.size();
  }
  // A value that is not a count in a later chunk than the first.
  std::vector<double> many(10000, 3.0);
  EXPECT_TRUE(allCounts(std::int64_t(many.size()), [&many](std::int64_t i) { return many[i]; },
                        nullptr));
  many[9999] = 2.25;
  EXPECT_FALSE(allCounts(std::int64_t(many.size()), [&many](std::int64_t i) { return many[i]; },
                         nullptr));
}

}  // namespace
