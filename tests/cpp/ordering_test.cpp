// Leaf order of a merge table and the reordering of its subtrees.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ordering.h"
#include "reference.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row s of the result is step s + 1 of the clustering: a negative entry -i stands for item i, a
// positive entry k for the cluster made in step k. Since n items need n - 1 joins, the callers
// take dim as the row count plus one.
Eigen::MatrixXi table(const std::vector<std::array<int, 2>>& rows) {
  Eigen::MatrixXi m(int(rows.size()), 2);
  for (int s = 0; s < int(rows.size()); ++s) {
    m(s, 0) = rows[s][0];
    m(s, 1) = rows[s][1];
  }
  return m;
}

// The two pointers pick the range constructor, so this is a copy of the elements that no longer
// depends on v.
std::vector<int> asVector(const Eigen::VectorXi& v) { return {v.data(), v.data() + v.size()}; }

std::vector<int> leafOrder(const Eigen::MatrixXi& merge) {
  const int dim = int(merge.rows()) + 1;
  // A position that order leaves unwritten keeps 12345 and so fails the comparison with the small
  // expected orders.
  Eigen::VectorXi out = Eigen::VectorXi::Constant(dim, 12345);
  // Kept to show that order leaves its input table as it was.
  Eigen::MatrixXi copy = merge;
  order(merge, out, dim);
  EXPECT_EQ(copy, merge);
  return asVector(out);
}

// A chain: (-1, -2), (1, -3), (2, -4), ...; mirrored with the columns
// exchanged in every row.
Eigen::MatrixXi chain(int dim, bool mirrored) {
  Eigen::MatrixXi m(dim - 1, 2);
  m(0, 0) = -1;
  m(0, 1) = -2;
  // Step s joins the cluster of step s - 1 with item s + 1. For dim = 4 this adds (1, -3) and (2,
  // -4) below (-1, -2); for dim = 2 the loop does not run.
  for (int s = 2; s <= dim - 1; ++s) {
    m(s - 1, 0) = s - 1;
    m(s - 1, 1) = -(s + 1);
  }
  // With the item now ahead of the cluster in each row, the leaves come out descending: for dim =
  // 4 the rows (-2, -1), (-3, 1), (-4, 2) read 4, 3, 2, 1.
  if (mirrored) m.col(0).swap(m.col(1));
  return m;
}

TEST(Order, SmallTables) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 2>> rows;
    std::vector<int> expected;
  };
  // The expected orders follow from expanding the last row left to right. In the nested case the
  // root (1, 3) gives step 1, which is 3, 1, then step 3, which is step 2 (5, 2) followed by item
  // 4: 3, 1, 5, 2, 4.
  const Case cases[] = {
      {"two items", {{-1, -2}}, {1, 2}},
      {"two items, stored order kept", {{-2, -1}}, {2, 1}},
      {"pairs joined last", {{-1, -2}, {-3, -4}, {1, 2}}, {1, 2, 3, 4}},
      {"pairs joined last, mirrored root", {{-1, -2}, {-3, -4}, {2, 1}}, {3, 4, 1, 2}},
      {"item before cluster", {{-2, -3}, {-1, 1}}, {1, 2, 3}},
      {"nested on both sides", {{-3, -1}, {-5, -2}, {2, -4}, {1, 3}}, {3, 1, 5, 2, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(leafOrder(table(c.rows)), c.expected) << c.name;
  for (int dim : {2, 3, 4, 9}) {
    std::vector<int> ascending(dim), descending(dim);
    for (int k = 0; k < dim; ++k) ascending[k] = k + 1, descending[k] = dim - k;
    EXPECT_EQ(leafOrder(chain(dim, false)), ascending) << dim;
    EXPECT_EQ(leafOrder(chain(dim, true)), descending) << dim;
  }
}

TEST(Order, EqualsTheInsertionAlgorithmOnRandomTrees) {
  for (int seed = 0; seed < 600; ++seed) {
    std::mt19937_64 rng(seed);
    // The first half of the seeds stays small, where a failure can be traced by hand; the second
    // half reaches larger trees.
    int dim = seed < 300 ? uniformInt(rng, 2, 12) : uniformInt(rng, 2, 400);
    Eigen::MatrixXi merge = randomMergeTable(rng, dim);
    // A faulty random table ends the test here, because the comparison below means something only
    // for a well-formed one.
    ASSERT_EQ(mergeTableFault(merge, dim), "");
    EXPECT_EQ(leafOrder(merge), asVector(reference::literalOrder(merge, dim))) << "seed " << seed;
  }
  // Deep trees: a walk that recursed would need one frame per level.
  for (bool mirrored : {false, true}) {
    // Each step nests in the next, so this tree is 19999 levels deep; the mirrored form puts the
    // depth on the second column.
    Eigen::MatrixXi deep = chain(20000, mirrored);
    EXPECT_EQ(leafOrder(deep), asVector(reference::literalOrder(deep, 20000)));
  }
}

// Tables that break the rules of a merge table: the walk stops without
// reading outside the table or the vector (Eigen's index checks and the
// sanitizers would catch it), whatever order it leaves.
TEST(Order, MalformedTablesStayInBounds) {
  // The last table shows why the output needs a bound: its root expands step 2 twice and each of
  // those expands step 1 twice, giving 8 leaves for the 4 places of the vector. A row naming
  // itself would expand without end.
  const std::vector<std::vector<std::array<int, 2>>> tables = {
      {{-1, -2}, {0, -3}},         // step 0 does not exist
      {{-1, -2}, {-3, 0}},
      {{0, 0}, {1, 1}, {2, 2}},    // no item at all
      {{-1, -2}, {5, -3}},         // a step beyond the table
      {{-1, -2}, {2, -3}},         // a row naming itself
      {{-1, -2}, {1, 1}, {2, 2}},  // a step used twice
  };
  for (const auto& rows : tables) {
    Eigen::MatrixXi merge = table(rows);
    const int dim = int(merge.rows()) + 1;
    Eigen::VectorXi out = Eigen::VectorXi::Zero(dim);
    order(merge, out, dim);
    EXPECT_EQ(merge, table(rows));
  }
}

// Items at positions on a line, d = |difference|.
Eigen::MatrixXd onLine(const std::vector<double>& position) {
  const int n = int(position.size());
  Eigen::MatrixXd d(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) d(i, j) = std::fabs(position[i] - position[j]);
  return d;
}

// Symmetric matrix with zero diagonal, off-diagonal entries all `fill`
// except the listed pairs (1-based items).
Eigen::MatrixXd withPairs(int n, double fill,
                          const std::vector<std::tuple<int, int, double>>& pairs) {
  // Filling first and then clearing the diagonal leaves only the listed pairs to set; each is
  // written on both sides to keep the symmetry, and a pair listed twice would keep its last value.
  Eigen::MatrixXd d = Eigen::MatrixXd::Constant(n, n, fill);
  d.diagonal().setZero();
  for (auto [x, y, v] : pairs) d(x - 1, y - 1) = d(y - 1, x - 1) = v;
  return d;
}

// Reversing a child exchanges the columns in the rows of its subtree, while the joining row itself
// keeps its order. A single item has nothing to reverse, so item-cluster joins have just one
// choice to make.
TEST(ReOrder, TurnsSubtreesSoThatTheClosestEndsMeet) {
  struct Case {
    const char* name;
    Eigen::MatrixXd diss;
    std::vector<std::array<int, 2>> rows;
    std::vector<std::array<int, 2>> expectedRows;
    std::vector<int> expectedOrder;
  };
  // Two pairs (1, 2) and (3, 4) joined last: a0 = 1, a1 = 2, b0 = 3, b1 = 4.
  const std::vector<std::array<int, 2>> pairs = {{-1, -2}, {-3, -4}, {1, 2}};
  // In the first line case the leaves start as 2, 1, 4, 3 at positions 1, 0, 11, 10. Then d01 = 10
  // - 1 = 9 is the smallest end distance, and reversing both children gives 1, 2, 3, 4. In the
  // last case comparisons with NaN are false, so the choice falls through to reversing the second
  // child although the other three distances tie.
  const Case cases[] = {
      {"dim 2 is left alone", onLine({0, 5}), {{-1, -2}}, {{-1, -2}}, {1, 2}},
      {"line 0 1 10 11, both children reversed", onLine({0, 1, 10, 11}),
       {{-2, -1}, {-4, -3}, {1, 2}}, {{-1, -2}, {-3, -4}, {1, 2}}, {1, 2, 3, 4}},
      {"line 0 1 10 11, first child of the root reversed", onLine({0, 1, 10, 11}),
       {{-2, -1}, {-3, -4}, {2, 1}}, {{-2, -1}, {-4, -3}, {2, 1}}, {4, 3, 2, 1}},
      {"item then cluster, tie: the cluster is reversed",
       withPairs(3, 1.0, {{3, 1, 2.0}, {3, 2, 2.0}}), {{-1, -2}, {-3, 1}},
       {{-2, -1}, {-3, 1}}, {3, 2, 1}},
      {"item then cluster, strictly closer to the first leaf",
       withPairs(3, 1.0, {{3, 1, 2.0}, {3, 2, 3.0}}), {{-1, -2}, {-3, 1}},
       {{-1, -2}, {-3, 1}}, {3, 1, 2}},
      {"cluster then item, tie: nothing changes",
       withPairs(3, 1.0, {{3, 1, 2.0}, {3, 2, 2.0}}), {{-1, -2}, {1, -3}},
       {{-1, -2}, {1, -3}}, {1, 2, 3}},
      {"cluster then item, strictly closer to the first leaf",
       withPairs(3, 1.0, {{3, 1, 2.0}, {3, 2, 3.0}}), {{-1, -2}, {1, -3}},
       {{-2, -1}, {1, -3}}, {2, 1, 3}},
      {"item then cluster, NaN comparison reverses",
       withPairs(3, 1.0, {{3, 1, 2.0}, {3, 2, kNaN}}), {{-1, -2}, {-3, 1}},
       {{-2, -1}, {-3, 1}}, {3, 2, 1}},
      {"all four end distances equal: rule 1", withPairs(4, 1.0, {}), pairs, pairs,
       {1, 2, 3, 4}},
      {"d10 smallest: no flip", withPairs(4, 5.0, {{2, 3, 1.0}}), pairs, pairs, {1, 2, 3, 4}},
      {"d00 smallest: first reversed", withPairs(4, 5.0, {{1, 3, 1.0}}), pairs,
       {{-2, -1}, {-3, -4}, {1, 2}}, {2, 1, 3, 4}},
      {"d01 smallest: both reversed", withPairs(4, 5.0, {{1, 4, 1.0}}), pairs,
       {{-2, -1}, {-4, -3}, {1, 2}}, {2, 1, 4, 3}},
      {"d11 smallest: second reversed", withPairs(4, 5.0, {{2, 4, 1.0}}), pairs,
       {{-1, -2}, {-4, -3}, {1, 2}}, {1, 2, 4, 3}},
      {"d00 and d01 tie below the rest: d00 wins", withPairs(4, 5.0, {{1, 3, 1.0}, {1, 4, 1.0}}),
       pairs, {{-2, -1}, {-3, -4}, {1, 2}}, {2, 1, 3, 4}},
      {"NaN in d00: rule 4", withPairs(4, 1.0, {{1, 3, kNaN}}), pairs,
       {{-1, -2}, {-4, -3}, {1, 2}}, {1, 2, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dim = int(c.rows.size()) + 1;
    Eigen::MatrixXi merge = table(c.rows);
    // reOrder gets copies, so the reference below starts from the case's own matrix and table.
    Eigen::MatrixXd diss = c.diss;
    Eigen::VectorXi out = Eigen::VectorXi::Constant(dim, -7);  // content is not read
    reOrder(diss, merge, out, dim);
    EXPECT_EQ(merge, table(c.expectedRows));
    EXPECT_EQ(asVector(out), c.expectedOrder);
    // The reference has to meet the same handwritten results, which backs its use as the yardstick
    // for the random trees further down.
    reference::Layout expected = reference::reorder(c.diss, table(c.rows), dim);
    EXPECT_EQ(expected.merge, merge);
    EXPECT_EQ(asVector(expected.order), c.expectedOrder);
  }
}

// A random symmetric matrix with zero diagonal: small integers (many ties),
// now and then NaN.
Eigen::MatrixXd randomDiss(std::mt19937_64& rng, int dim, bool withNaN) {
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(dim, dim);
  // Drawn once per matrix: a low bound leaves few distinct values and therefore many tied end
  // distances, where the order of the rules decides.
  int levels = uniformInt(rng, 1, 6);
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j < i; ++j) {
      double v = uniformInt(rng, 0, levels);
      if (withNaN && uniformInt(rng, 0, 15) == 0) v = kNaN;
      d(i, j) = d(j, i) = v;
    }
  return d;
}

TEST(ReOrder, EqualsTheLayoutBuiltFromLeafSequences) {
  for (int seed = 0; seed < 800; ++seed) {
    std::mt19937_64 rng(seed);
    int dim = seed < 400 ? uniformInt(rng, 2, 10) : uniformInt(rng, 2, 150);
    Eigen::MatrixXi merge = randomMergeTable(rng, dim);
    // Seeds 0, 3, 6 and so on allow NaN, so both the small and the large trees are run with and
    // without it.
    Eigen::MatrixXd diss = randomDiss(rng, dim, seed % 3 == 0);
    reference::Layout expected = reference::reorder(diss, merge, dim);
    // The reference's own consistency: its order is its table's leaf order.
    ASSERT_EQ(asVector(expected.order), asVector(reference::literalOrder(expected.merge, dim)));

    // The original table is kept, as the check after the call compares against it.
    Eigen::MatrixXi turned = merge;
    Eigen::VectorXi out = Eigen::VectorXi::Zero(dim);
    reOrder(diss, turned, out, dim);
    // Reordering may exchange the two entries of a row but not change which clusters are joined.
    // The next check is stricter and also fixes which rows were exchanged.
    ASSERT_EQ(rowsEqualUpToExchange(merge, turned), "") << "seed " << seed;
    EXPECT_EQ(turned, expected.merge) << "seed " << seed;
    EXPECT_EQ(asVector(out), asVector(expected.order)) << "seed " << seed;
  }
}

}  // namespace
