// One complete clustering as R receives it, and the limits the driver checks.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "driver.h"
#include "engine_runner.h"
#include "ordering.h"

namespace {

// Fills buffers before a run, so an entry the driver leaves unwritten shows up as NaN where a
// number is expected.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// For dim items, diss is dim by dim, height has dim - 1 entries, merge dim - 1 rows of two, and
// order dim entries.
struct Result {
  Eigen::MatrixXd diss;
  Eigen::VectorXd height;
  Eigen::MatrixXi merge;
  Eigen::VectorXi order;
};

// The clustering by the given loop, the matrix form of the dissimilarities.
Result cluster(const std::vector<double>& x, int dim, int perItem, bool zi, bool reorder,
               Agglomeration loop = Agglomeration::TableFree) {
  Result r;
  // Every entry is written: garbage in the buffer must not survive.
  r.diss = Eigen::MatrixXd::Constant(dim, dim, kNaN);
  CapturingConsole console;
  ClusteringOptions options = clusteringOptions(zi, reorder);
  options.agglomeration = loop;
  ClusteringResult result;
  // The driver writes straight into r.diss through this pointer, so the matrix must not be resized
  // or reassigned until runClustering returns.
  double* diss = r.diss.data();
  // The requested count is ignored: the buffer already has the dim * dim entries of the matrix
  // form. A caller that needs another form has to supply its own callback, as the thread test
  // below does.
  result.allocateDiss = [diss](std::size_t) { return diss; };
  runClustering(x.data(), dim, perItem, options, result, &console);
  r.height = std::move(result.height);
  r.merge = std::move(result.merge);
  r.order = std::move(result.order);
  // The one diagnostic output belongs to the Gaussian engine, not used here.
  EXPECT_EQ(console.text(), "");
  return r;
}

// Copies into a std::vector, so that orders of different lengths simply compare unequal, where
// Eigen's comparison requires equal sizes.
std::vector<int> asVector(const Eigen::VectorXi& v) { return {v.data(), v.data() + v.size()}; }

// With two items there is one pair and one merge, so the whole result can be written down by hand,
// and reordering has nothing to change.
TEST(RunClustering, TwoItems) {
  // {1, 3} and {0, 0}.
  const std::vector<double> x = {1, 3, 0, 0};
  for (bool zi : {true, false})
    for (bool reorder : {false, true}) {
      SCOPED_TRACE(testing::Message() << "zi " << zi << ", reorder " << reorder);
      Result r = cluster(x, 2, 2, zi, reorder);
      // About 2.77 with zi and 80.81 without. Two of the four pooled values are zero, and 4 log 2
      // is minus the log-likelihood of two zeros among four values at probability one half.
      double d = zi ? 4 * std::log(2.0) : 2 * std::log(1.5) + 80;
      ASSERT_EQ(r.diss.rows(), 2);
      ASSERT_EQ(r.diss.cols(), 2);
      // The closed form is rounded differently from the engine's arithmetic, hence a relative
      // tolerance here. Values the driver merely copies are compared by their bits below.
      EXPECT_NEAR(r.diss(1, 0), d, 1e-12 * d);
      EXPECT_EQ(bitsOf(r.diss(0, 1)), bitsOf(r.diss(1, 0)));
      // A bit pattern of 0 is +0.0 alone; a plain comparison with 0 would also accept -0.0.
      EXPECT_EQ(bitsOf(r.diss(0, 0)), 0u);
      EXPECT_EQ(bitsOf(r.diss(1, 1)), 0u);
      ASSERT_EQ(r.height.size(), 1);
      EXPECT_EQ(bitsOf(r.height[0]), bitsOf(r.diss(1, 0)));
      // As in R's hclust, a negative entry is a single item counted from 1, so the row joins items
      // 1 and 2.
      EXPECT_EQ(r.merge, (Eigen::MatrixXi(1, 2) << -1, -2).finished());
      EXPECT_EQ(asVector(r.order), (std::vector<int>{1, 2}));
    }
}

// Data of dim items of perItem values, every awkward kind mixed in.
std::vector<double> randomData(std::mt19937_64& rng, int dim, int perItem) {
  // Keeps the values and drops the offsets, because the driver takes one perItem common to all
  // items.
  return randomItems(rng, dim, perItem).x;
}

// Reordering is off, so the driver's merge rows must equal the engine's entry by entry. The driver
// runs the table-free loop here while runEngine builds the table, so the two ways of agglomerating
// are compared as well.
TEST(RunClustering, CopiesTheEnginesTableMergesAndHeights) {
  for (int seed = 0; seed < 120; ++seed) {
    std::mt19937_64 rng(seed);
    // Two items are the fewest the driver accepts, and perItem may be 0, which makes items without
    // any values.
    int dim = uniformInt(rng, 2, 50), perItem = uniformInt(rng, 0, 6);
    Items items = randomItems(rng, dim, perItem);
    for (bool zi : {true, false}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", zi " << zi);
      Result r = cluster(items.x, dim, perItem, zi, false);
      EngineRun engine = runEngine(zi ? EngineKind::ZeroInflated : EngineKind::ZeroInflatedOff,
                                   items, 1, false);
      for (int i = 0; i < dim; ++i) {
        EXPECT_EQ(bitsOf(r.diss(i, i)), 0u);
        for (int j = 0; j < i; ++j) {
          EXPECT_EQ(bitsOf(r.diss(i, j)), bitsOf(r.diss(j, i)));
          // The engine's table has no row for item 0: row i - 1 holds item i against items 0 to i
          // - 1, so the pair (3, 1) is table[2][1].
          EXPECT_TRUE(sameValue(r.diss(i, j), engine.table[i - 1][j])) << i << ", " << j;
        }
      }
      ASSERT_EQ(r.height.size(), dim - 1);
      EXPECT_EQ(firstDifference(r.height.data(), engine.height.data(), dim - 1), -1);
      for (int s = 0; s < dim - 1; ++s) {
        EXPECT_EQ(r.merge(s, 0), engine.merge[s][0]);
        EXPECT_EQ(r.merge(s, 1), engine.merge[s][1]);
      }
      EXPECT_EQ(mergeTableFault(r.merge, dim), "");
      EXPECT_EQ(asVector(r.order), asVector(reference::literalOrder(r.merge, dim)));
    }
  }
}

// Both inputs share the first 27 values and differ in the four that follow. One tail is NaN and
// the other ordinary numbers, so using either in the arithmetic would separate the results.
TEST(RunClustering, ValuesBeyondTheItemsAreNotRead) {
  std::mt19937_64 rng(8);
  const int dim = 9, perItem = 3;
  std::vector<double> data = randomData(rng, dim, perItem);
  std::vector<double> a = data, b = data;
  a.insert(a.end(), {kNaN, kNaN, kNaN, kNaN});
  b.insert(b.end(), {0.0, 1e300, -1.0, 7.0});
  for (bool zi : {true, false}) {
    Result ra = cluster(a, dim, perItem, zi, true), rb = cluster(b, dim, perItem, zi, true);
    EXPECT_EQ(firstDifference(ra.diss.data(), rb.diss.data(), dim * dim), -1);
    EXPECT_EQ(firstDifference(ra.height.data(), rb.height.data(), dim - 1), -1);
    EXPECT_EQ(ra.merge, rb.merge);
    EXPECT_EQ(ra.order, rb.order);
  }
}

TEST(RunClustering, ReorderOnlyExchangesEntriesWithinRows) {
  // Counts the runs whose merges reordering altered, for the check after the loops.
  int changed = 0;
  for (int seed = 0; seed < 150; ++seed) {
    std::mt19937_64 rng(seed);
    int dim = uniformInt(rng, 2, 40), perItem = uniformInt(rng, 0, 5);
    std::vector<double> x = randomData(rng, dim, perItem);
    for (bool zi : {true, false}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", zi " << zi);
      Result plain = cluster(x, dim, perItem, zi, false);
      Result turned = cluster(x, dim, perItem, zi, true);
      // Reordering may touch only merge and order, so dissimilarities and heights must keep every
      // bit.
      EXPECT_EQ(firstDifference(plain.diss.data(), turned.diss.data(), dim * dim), -1);
      EXPECT_EQ(firstDifference(plain.height.data(), turned.height.data(), dim - 1), -1);
      EXPECT_EQ(rowsEqualUpToExchange(plain.merge, turned.merge), "");
      EXPECT_EQ(asVector(turned.order), asVector(reference::literalOrder(turned.merge, dim)));
      // The expected layout is worked out from the plain run alone, so it does not depend on the
      // reordered output it judges.
      reference::Layout expected = reference::reorder(plain.diss, plain.merge, dim);
      EXPECT_EQ(turned.merge, expected.merge);
      EXPECT_EQ(asVector(turned.order), asVector(expected.order));
      if (turned.merge != plain.merge) ++changed;
    }
  }
  // Had no input been altered, the comparisons above would hold without testing any exchange.
  EXPECT_GT(changed, 0);
}

TEST(CheckLimits, RejectsCallsOutsideWhatTheDriverCanDo) {
  struct Case {
    // The length is 64 bits wide, so that it can exceed what the product of two ints may reach.
    int dim, perItem;
    std::int64_t length;
    const char* named;  // nullptr: accepted
  };
  // 46340 squared is 2147395600, just below the largest 32-bit int 2147483647, while 46341 squared
  // is 2147488281, just above. The rows with too large a product give a length of 2^40, more than
  // either product, so the error must name perItem and not x.
  const Case cases[] = {
      {2, 0, 0, nullptr},
      {3, 2, 6, nullptr},
      {3, 2, 100, nullptr},  // a longer x is fine
      {46340, 46340, 2147395600, nullptr},
      {1, 5, 100, "dim"},
      {0, 5, 100, "dim"},
      {-2147483647 - 1, 1, 100, "dim"},  // NA from R
      {2, -1, 100, "perItem"},
      {2, -2147483647 - 1, 100, "perItem"},
      {46341, 46341, std::int64_t(1) << 40, "perItem"},  // product beyond 32 bits
      {65536, 65536, std::int64_t(1) << 40, "perItem"},  // product wraps to 0
      {3, 2, 5, "x"},
      {2, 1, 0, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dim << ", " << c.perItem << ", " << c.length);
    if (c.named == nullptr) {
      EXPECT_NO_THROW(checkLimits(c.dim, c.perItem, c.length));
      continue;
    }
    try {
      checkLimits(c.dim, c.perItem, c.length);
      // Reached only when checkLimits returns. An exception of another type is not caught here and
      // fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the search, so 'x' is not found by accident inside another word of
      // the message.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.named + "'"), std::string::npos)
          << e.what();
    }
  }
}

// Every form of the dissimilarities and every thread count: the same bits,
// the dist form being the matrix's lower triangle by columns, and the
// reordering reading the same values from each. Large enough that merges
// and the fill are split between the threads.
TEST(RunClustering, SameResultsForEveryThreadCountAndForm) {
  for (int seed = 0; seed < 4; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = uniformInt(rng, 600, 900), perItem = uniformInt(rng, 1, 5);
    Items items = randomItems(rng, dim, perItem);
    for (bool zi : {true, false}) {
      for (bool reorder : {false, true}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", zi " << zi << ", reorder "
                                        << reorder);
        // One run of the table loop in matrix form, its thread count left at the default, is the
        // yardstick for all combinations below.
        Result expected = cluster(items.x, dim, perItem, zi, reorder, Agglomeration::Table);
        for (int threads : {1, 2, 3}) {
          for (Agglomeration loop : {Agglomeration::Table, Agglomeration::TableFree})
          for (DissForm form : {DissForm::Matrix, DissForm::Dist, DissForm::None}) {
            SCOPED_TRACE(loop == Agglomeration::Table ? "table loop" : "table-free loop");
            ClusteringOptions options = clusteringOptions(zi, reorder);
            options.threads = ThreadRequest{threads};
            options.diss = form;
            options.agglomeration = loop;
            std::vector<double> diss;
            ClusteringResult result;
            // The vector takes the size the driver asks for, so the size check further down tests
            // that request too.
            result.allocateDiss = [&diss](std::size_t count) {
              diss.assign(count, kNaN);
              return diss.data();
            };
            runClustering(items.x.data(), dim, perItem, options, result, nullptr);
            EXPECT_EQ(result.threads.count, threads);
            EXPECT_EQ(result.merge, expected.merge) << threads << " threads";
            EXPECT_EQ(result.order, expected.order) << threads << " threads";
            ASSERT_EQ(firstDifference(result.height.data(), expected.height.data(), dim - 1), -1);
            if (form == DissForm::Matrix) {
              ASSERT_EQ(firstDifference(diss.data(), expected.diss.data(), long(dim) * dim), -1);
            } else if (form == DissForm::Dist) {
              std::vector<double> lower;
              // For three items the order is (1,0), (2,0), (2,1), which makes dim * (dim - 1) / 2
              // values.
              for (int c = 0; c < dim; ++c)
                for (int r = c + 1; r < dim; ++r) lower.push_back(expected.diss(r, c));
              ASSERT_EQ(diss.size(), lower.size());
              ASSERT_EQ(firstDifference(diss.data(), lower.data(), long(lower.size())), -1);
            } else {
              // Still empty only if the driver never asked for a buffer with entries.
              EXPECT_TRUE(diss.empty());
            }
          }
        }
      }
    }
  }
}

TEST(Memory, RequiredBytesFollowTheFormOfTheDissimilaritiesAndEightPerValue) {
  // The table loop: the table (4 n^2 bytes) and the dissimilarities never
  // exist together, so the matrix's 8 n^2 bytes are the peak, otherwise the
  // table's 4 n^2. The table-free loop: the form's own bytes, and for "none"
  // a few hundred bytes per item.
  struct Case {
    Agglomeration loop;
    DissForm form;
    // Multiplies n * n, not the number of distinct pairs: 8 stands for a full square of doubles, 4
    // for a triangle.
    double perPair;
  };
  const Case cases[] = {{Agglomeration::Table, DissForm::Matrix, 8.0},
                        {Agglomeration::Table, DissForm::Dist, 4.0},
                        {Agglomeration::Table, DissForm::None, 4.0},
                        {Agglomeration::TableFree, DissForm::Matrix, 8.0},
                        {Agglomeration::TableFree, DissForm::Dist, 4.0},
                        {Agglomeration::TableFree, DissForm::None, 0.0}};
  for (const Case& c : cases) {
    ClusteringOptions options;
    options.diss = c.form;
    options.agglomeration = c.loop;
    for (int dim : {1000, 10000, 40000, 70000}) {
      // As a double, since 70000 squared does not fit a 32-bit int.
      double n = dim;
      SCOPED_TRACE(testing::Message() << dim << " items, " << c.perPair << " bytes per pair");
      // A triangle without its diagonal has n (n - 1) / 2 doubles, or 4 n^2 - 4 n bytes, hence the
      // 4 n taken off: 3996000 bytes for 1000 items.
      EXPECT_GE(requiredBytes(dim, 0, options), c.perPair * n * n - 4 * n);
      // Beside the pairs: the engine, the loop and (without a table) the index.
      EXPECT_LE(requiredBytes(dim, 0, options), c.perPair * n * n * 1.05 + 800 * n + 1e6);
      // The two calls differ only in perItem, so everything that does not depend on the values
      // cancels, leaving the bytes for 10 n values.
      double perValue =
          (requiredBytes(dim, 10, options) - requiredBytes(dim, 0, options)) / (10 * n);
      EXPECT_NEAR(perValue, 8.0, 1.0);
    }
  }
  // More than any machine has: refused before anything is allocated.
  EXPECT_THROW(checkMemory(1 << 30, 1), std::bad_alloc);
  // A small problem must pass, or a check that refuses everything would satisfy the line above.
  EXPECT_NO_THROW(checkMemory(100, 10));
}

}  // namespace
