// Items as the rows of a sparse matrix: the checks of its slots, the per-row
// sums against the dense statistics pass they stand in for, and clusterings
// from those sums against clusterings of the dense rows.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "driver.h"
#include "engine_runner.h"
#include "sparse.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The integer R stores for a missing value in logical and integer vectors. compress() writes it
// where a dense logical cell is NaN, and one malformed case uses it as a column count.
const int kNA = std::numeric_limits<int>::min();

// A sparse matrix as its own slots. view() hands out copies of exactly their
// length, each its own heap block, so that AddressSanitizer sees any read
// past the end of a slot.
struct Slots {
  std::string className = "dgCMatrix";
  SparseLayout layout = SparseLayout::Columns;
  SparseValues values = SparseValues::Doubles;
  std::vector<int> dims, pointers, indices, logicals;
  std::vector<double> doubles;

  // Fills the private copies and points the view at them, so the view owns nothing: it is valid as
  // long as this Slots lives and until view() is called again. The call writes to the object,
  // which is why a const Slots must be copied before it can be viewed.
  SparseMatrixView view() {
    // The order here fixes the subscripts below: 0 dims, 1 pointers, 2 indices, 3 logicals. A
    // change to one must be made to the other.
    exact_ = {dims, pointers, indices, logicals};
    exactDoubles_ = doubles;
    SparseMatrixView m;
    m.className = className;
    m.layout = layout;
    m.values = values;
    m.dims = slot(exact_[0]);
    m.pointers = slot(exact_[1]);
    m.indices = slot(exact_[2]);
    m.logicals = slot(exact_[3]);
    m.doubles = {exactDoubles_.data(), std::int64_t(exactDoubles_.size())};
    return m;
  }

 private:
  // Borrows the vector's storage without copying. An empty vector gives length 0, and its pointer
  // must then not be read.
  static SparseSlot<int> slot(const std::vector<int>& v) {
    return {v.data(), std::int64_t(v.size())};
  }
  std::vector<std::vector<int>> exact_;
  std::vector<double> exactDoubles_;
};

// A dense matrix of rows x cols, row-major: the items as the statistics pass
// reads them.
struct Dense {
  int rows = 0;
  int cols = 0;
  std::vector<double> cells;
  // r is widened before the product, so the offset is computed in std::size_t and does not
  // overflow int on a large matrix.
  double at(int r, int c) const { return cells[std::size_t(r) * cols + c]; }
  Items items() const {
    Items it;
    // dim counts the items, here the rows. The number of values in each item is carried by the
    // offsets.
    it.dim = rows;
    it.x = cells;
    it.offsets = regularOffsets(rows, cols);
    return it;
  }
};

// The slots of the dense matrix in the given layout. Every non-zero cell is
// stored, and each zero with probability storeZero, as +0.0 or -0.0 where
// the values are doubles. Logical cells are 0, 1 or NaN (stored as NA);
// pattern cells 0 or 1.
Slots compress(const Dense& d, SparseLayout layout, SparseValues values, std::mt19937_64& rng,
               double storeZero) {
  Slots s;
  s.layout = layout;
  s.values = values;
  s.dims = {d.rows, d.cols};
  const bool byColumns = layout == SparseLayout::Columns;
  // The major direction is the one the pointers run over, the minor one the one the indices name.
  // A 3 x 4 matrix by columns has major 4 and minor 3, by rows the reverse.
  const int major = byColumns ? d.cols : d.rows, minor = byColumns ? d.rows : d.cols;
  std::bernoulli_distribution keepZero(storeZero);
  // With this leading 0 and one more push after each major line, the pointers hold major + 1
  // entries, and line k owns the entries from pointers[k] up to, not including, pointers[k + 1].
  s.pointers.push_back(0);
  for (int k = 0; k < major; ++k) {
    // Walking the minor direction upwards gives strictly increasing indices within a line, which
    // checkSparseEntries demands.
    for (int m = 0; m < minor; ++m) {
      const double v = byColumns ? d.at(m, k) : d.at(k, m);
      // True for -0.0 as well as +0.0, and false for NaN, so a NaN is always stored.
      const bool zero = v == 0.0;
      // A pattern has no values: a stored entry itself stands for 1, so a zero must be left out
      // whatever storeZero is.
      if (zero && (values == SparseValues::Pattern || !keepZero(rng))) continue;
      s.indices.push_back(m);
      switch (values) {
        case SparseValues::Doubles:
          // A stored zero becomes -0.0 on one outcome of the draw and otherwise keeps the sign it
          // had in the dense matrix. The draw is made for zeros alone.
          s.doubles.push_back(zero && uniformInt(rng, 0, 1) == 0 ? -0.0 : v);
          break;
        case SparseValues::Logicals:
          // NaN is tested first because converting it to int is undefined behaviour.
          s.logicals.push_back(std::isnan(v) ? kNA : int(v));
          break;
        case SparseValues::Pattern:
          break;
      }
    }
    // Pushed for an empty line too, which then repeats the previous pointer.
    s.pointers.push_back(int(s.indices.size()));
  }
  return s;
}

// Random cells for the kind of values: doubles of every awkward sort with
// most cells zero, logicals with now and then an NA, or a pattern. Some rows
// are all zero, some all equal, some copies of others.
Dense randomDense(std::mt19937_64& rng, int rows, int cols, SparseValues values) {
  Dense d;
  d.rows = rows;
  d.cols = cols;
  if (values == SparseValues::Doubles) {
    d.cells = randomItems(rng, rows, cols).x;
    // About six cells in ten are overwritten with zero, independently of their row, so rows that
    // randomItems made alike may differ afterwards.
    for (double& v : d.cells)
      if (uniformInt(rng, 0, 9) < 6) v = 0.0;
    return d;
  }
  for (int r = 0; r < rows; ++r) {
    // Kind 0 gives a row of zeros, 1 a row of ones, 2 a copy of the row above; the other three
    // keep the random cells, about a third of them ones.
    const int kind = uniformInt(rng, 0, 5);
    for (int c = 0; c < cols; ++c) {
      double v = uniformInt(rng, 0, 2) == 0 ? 1.0 : 0.0;
      if (kind == 0) v = 0.0;
      if (kind == 1) v = 1.0;
      // The row above is already complete, since cells are appended row by row. The first row has
      // none above it and stays random.
      if (kind == 2 && r > 0) v = d.at(r - 1, c);
      // Comes last, so an NA can land in a row of any kind: a row of ones or a copy may differ
      // from its pattern in such a cell.
      if (values == SparseValues::Logicals && uniformInt(rng, 0, 60) == 0) v = kNaN;
      d.cells.push_back(v);
    }
  }
  return d;
}

const SparseLayout kLayouts[] = {SparseLayout::Columns, SparseLayout::Rows};
const EngineKind kAllEngines[] = {EngineKind::Ward, EngineKind::Gaussian, EngineKind::ZeroInflated,
                                  EngineKind::ZeroInflatedOff};
const SparseValues kValueKinds[] = {SparseValues::Doubles, SparseValues::Logicals,
                                    SparseValues::Pattern};

// Compresses one dense matrix in both layouts and compares what itemSumsOfRows makes of the slots
// with a plain loop over the dense cells, for each kind of values.
TEST(SparseSums, EqualTheDensePassBitForBit) {
  for (int seed = 0; seed < 150; ++seed) {
    std::mt19937_64 rng(seed);
    const int rows = uniformInt(rng, 1, 25), cols = uniformInt(rng, 1, 30);
    for (SparseValues values : kValueKinds) {
      const Dense d = randomDense(rng, rows, cols, values);
      for (SparseLayout layout : kLayouts) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", layout " << int(layout)
                                        << ", values " << int(values));
        Slots s = compress(d, layout, values, rng, 0.2);
        SparseMatrixView m = s.view();
        checkSparseEntries(m);
        ItemSums sums = itemSumsOfRows(m);
        // Fatal, because the loop below indexes the sums by row and would read past their end if
        // there were fewer items.
        ASSERT_EQ(sums.items(), rows);
        for (int r = 0; r < rows; ++r) {
          // The dense pass adds every cell of the row, zeros included.
          double sum = 0.0, squares = 0.0;
          int nonZero = 0;
          for (int c = 0; c < cols; ++c) {
            double v = d.at(r, c);
            // Starting from +0.0, adding a zero of either sign leaves the sum's bits alone. That
            // is why sums over the stored entries can equal this one exactly, provided the others
            // are added in the same order.
            sum += v;
            squares += v * v;
            // NaN differs from 0.0, so a missing value counts as non-zero.
            if (v != 0.0) ++nonZero;
          }
          EXPECT_EQ(sums.count[r], cols);
          // About a fifth of the zeros are stored entries for doubles and logicals, so counting a
          // row's entries instead of its non-zero values would fail here.
          EXPECT_EQ(sums.nonZero[r], nonZero) << "row " << r;
          // A row with a NaN has a NaN sum, which EXPECT_EQ would reject even when both sides
          // agree.
          EXPECT_TRUE(sameValue(sums.sum[r], sum)) << "row " << r;
          EXPECT_TRUE(sameValue(sums.sumOfSquares[r], squares)) << "row " << r;
        }
      }
    }
  }
}

// Runs each engine once from the dense rows and twice from the sums, with the last flag clear and
// set. An empty string from compareRuns means that the two runs agree.
TEST(SparseSums, EnginesFromSumsMatchEnginesFromTheDenseRows) {
  for (int seed = 0; seed < 120; ++seed) {
    std::mt19937_64 rng(1000 + seed);
    const int rows = uniformInt(rng, 2, 30), cols = uniformInt(rng, 1, 12);
    const SparseValues values = kValueKinds[uniformInt(rng, 0, 2)];
    const SparseLayout layout = kLayouts[uniformInt(rng, 0, 1)];
    const Dense d = randomDense(rng, rows, cols, values);
    Slots s = compress(d, layout, values, rng, 0.3);
    const ItemSums sums = itemSumsOfRows(s.view());
    // Half the seeds merge down to a single cluster; the others stop at a random number between 1
    // and the number of rows.
    const int nClusters = uniformInt(rng, 0, 1) ? 1 : uniformInt(rng, 1, rows);
    for (EngineKind kind : kAllEngines) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << engineName(kind));
      EngineRun dense = runEngine(kind, d.items(), nClusters, false);
      // Ward runs record no merges, so the third argument is false for them.
      EXPECT_EQ(compareRuns(dense, runEngineFromSums(kind, sums, nClusters, false),
                            kind != EngineKind::Ward),
                "");
      EXPECT_EQ(compareRuns(dense, runEngineFromSums(kind, sums, nClusters, true),
                            kind != EngineKind::Ward),
                "");
    }
  }
}

// Compares the two overloads of runClustering, and then of runWardMixture, one given the dense
// cells and the other the row sums.
TEST(SparseSums, DriverResultsMatchTheDenseInput) {
  for (int seed = 0; seed < 60; ++seed) {
    std::mt19937_64 rng(2000 + seed);
    const int rows = uniformInt(rng, 2, 40), cols = uniformInt(rng, 1, 10);
    const Dense d = randomDense(rng, rows, cols, SparseValues::Doubles);
    Slots s = compress(d, kLayouts[seed % 2], SparseValues::Doubles, rng, 0.2);
    const ItemSums sums = itemSumsOfRows(s.view());
    for (bool zi : {true, false})
      for (bool reorder : {false, true}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", zi " << zi << ", reorder "
                                        << reorder);
        // Eigen leaves these cells uninitialized, and the comparison below reads all rows x rows
        // of them, so both runs must fill the whole square.
        Eigen::MatrixXd denseDiss(rows, rows), sparseDiss(rows, rows);
        ClusteringResult fromDense, fromSums;
        // The results write their dissimilarities into buffers owned by this scope. The callbacks
        // must be set before runClustering, and the matrices must outlive their use.
        fromDense.allocateDiss = [&](std::size_t) { return denseDiss.data(); };
        fromSums.allocateDiss = [&](std::size_t) { return sparseDiss.data(); };
        runClustering(d.cells.data(), rows, cols, clusteringOptions(zi, reorder), fromDense,
                      nullptr);
        runClustering(sums, clusteringOptions(zi, reorder), fromSums, nullptr);
        // -1 stands for no difference. The length is computed in long, not int.
        EXPECT_EQ(firstDifference(denseDiss.data(), sparseDiss.data(), long(rows) * rows), -1);
        // Merging n rows into one takes n - 1 merges, hence that many heights; rows is at least 2,
        // so there is one or more to compare.
        EXPECT_EQ(firstDifference(fromDense.height.data(), fromSums.height.data(), rows - 1), -1);
        EXPECT_EQ(fromDense.merge, fromSums.merge);
        EXPECT_EQ(fromDense.order, fromSums.order);
      }
    const int nClusters = uniformInt(rng, 1, rows);
    WardMixture dense =
        runWardMixture(d.cells.data(), rows, cols, nClusters, ThreadRequest{1}, nullptr);
    WardMixture fromSums = runWardMixture(sums, nClusters, ThreadRequest{1}, nullptr);
    EXPECT_EQ(firstDifference(dense.mean.data(), fromSums.mean.data(), nClusters), -1);
    EXPECT_TRUE(sameValue(dense.sd, fromSums.sd));
    EXPECT_EQ(dense.proportion, fromSums.proportion);
    EXPECT_EQ(dense.membership, fromSums.membership);
    EXPECT_EQ(dense.size, fromSums.size);
  }
}

// Five items of a billion values each, like the rows of a matrix with 5e9
// cells: the pooled counts pass 2^31 from the third merge on.
ItemSums billionValueItems() {
  ItemSums sums(5);
  // The figures are those of the values 1 2 3, then 1 2, then 2 4 6 8, then 7, then 1 to 5, with
  // zeros for the rest of each item. In all there are 15 non-zero values with the sum 51, which
  // the test below relies on.
  const int nonZero[] = {3, 2, 4, 1, 5};
  const double sum[] = {6.0, 3.0, 20.0, 7.0, 15.0};
  const double squares[] = {14.0, 5.0, 120.0, 49.0, 55.0};
  for (int i = 0; i < 5; ++i) {
    // One item's count fits in an int, but three pooled make 3e9, which does not.
    sums.count[i] = 1000000000;
    sums.nonZero[i] = nonZero[i];
    sums.sum[i] = sum[i];
    sums.sumOfSquares[i] = squares[i];
  }
  return sums;
}

// The statistics the engines derive from those sums, for the reference.
std::vector<reference::Stats> statisticsOf(const ItemSums& sums, bool zeroInflated) {
  std::vector<reference::Stats> stats(std::size_t(sums.items()));
  for (int i = 0; i < sums.items(); ++i) {
    reference::Stats& s = stats[i];
    s.n = sums.count[i];
    s.nPos = zeroInflated ? sums.nonZero[i] : 0;
    s.nZero = zeroInflated ? s.n - s.nPos : 0;
    // Zero-inflated moments are taken over the non-zero values, the others over all of them. An
    // item of zeros only would divide by 0 here; each item of billionValueItems has at least one
    // non-zero value.
    double divisor = double(zeroInflated ? s.nPos : s.n);
    s.mean = sums.sum[i] / divisor;
    // Mean of the squares less the square of the mean, so the mean must be set first. The first
    // item gives 14 / 3 - 2 * 2 = 2/3 when zero-inflated; the fourth gives 49 - 49 = 0.
    s.var = sums.sumOfSquares[i] / divisor - s.mean * s.mean;
    s.p0 = zeroInflated ? double(s.nZero) / double(s.n) : 0.0;
  }
  return stats;
}

// Merges the five items into one cluster and checks its counts, then the whole run against a
// reference that starts from the statistics, since rows of a billion values are too large to lay
// out densely.
TEST(SparseSums, CountsBeyond32BitsPoolExactly) {
  const ItemSums sums = billionValueItems();
  for (EngineKind kind : kAllEngines) {
    SCOPED_TRACE(engineName(kind));
    const bool zeroInflated =
        kind == EngineKind::ZeroInflated || kind == EngineKind::ZeroInflatedOff;
    EngineRun run = runEngineFromSums(kind, sums, 1, false);
    ASSERT_EQ(run.clusters.size(), 1u);
    EXPECT_EQ(run.clusters[0].n, std::int64_t(5000000000));
    if (zeroInflated) {
      // 15 is 3 + 2 + 4 + 1 + 5, the non-zero values of the five items.
      EXPECT_EQ(run.clusters[0].nZero, std::int64_t(5000000000) - 15);
      EXPECT_EQ(run.clusters[0].nPos, 15);
      // The fourth item has variance 0, whose logarithm is infinite; the heights must stay finite
      // all the same.
      for (double h : run.height) EXPECT_TRUE(std::isfinite(h)) << h;
    }
    EXPECT_EQ(compareRuns(referenceRun(kind, statisticsOf(sums, zeroInflated), 1), run,
                          kind != EngineKind::Ward),
              "");
  }
  // The Ward mixture of one cluster: every value, and the proportion 1.
  WardMixture mixture = runWardMixture(sums, 1, ThreadRequest{1}, nullptr);
  EXPECT_EQ(mixture.size[0], std::int64_t(5000000000));
  EXPECT_EQ(mixture.proportion[0], 1.0);
  // 51 is 6 + 3 + 20 + 7 + 15. The tolerance is relative, a few units in the last place of the
  // expected mean of 1.02e-8.
  EXPECT_NEAR(mixture.mean[0], 51.0 / 5e9, 1e-15 * 51.0 / 5e9);
}

// One malformed slot each, and the fault the checks must name.
struct Malformed {
  const char* name;
  Slots slots;
  // Looked for as a part of the exception's text, so a case may give just the words that tell its
  // fault.
  const char* message;
};

// A 3 x 4 matrix with an empty column, by columns and by rows:
//   1 . . 4
//   . . 3 .
//   2 . . .
Slots byColumns() {
  Slots s;
  s.dims = {3, 4};
  // The first column owns entries 0 and 1, the second none (2 to 2), the third entry 2 and the
  // fourth entry 3.
  s.pointers = {0, 2, 2, 3, 4};
  s.indices = {0, 2, 1, 0};
  s.doubles = {1, 2, 3, 4};
  return s;
}

Slots byRows() {
  Slots s;
  s.className = "dgRMatrix";
  s.layout = SparseLayout::Rows;
  s.dims = {3, 4};
  s.pointers = {0, 2, 3, 4};
  s.indices = {0, 3, 2, 0};
  // The same values as in byColumns, but in row order: 1 and 4 share the first row, so 4 comes
  // second here and last there.
  s.doubles = {1, 4, 3, 2};
  return s;
}

// Takes the slots by value, so each case edits its own copy of a well-formed matrix and differs
// from it by that edit alone.
template <class Edit>
Slots edited(Slots s, Edit edit) {
  edit(s);
  return s;
}

// Each case must make checkSparseEntries throw std::invalid_argument with the expected words. The
// messages number rows and columns from 1 but give the stored indices from 0: index 3 in column 1
// is outside 0 .. 2.
TEST(SparseChecks, EveryMalformedSlotIsRefusedByName) {
  const std::vector<Malformed> cases = {
      {"Dim of one entry", edited(byColumns(), [](Slots& s) { s.dims = {3}; }),
       "'x' is not a valid dgCMatrix: 'Dim' must hold two counts"},
      {"Dim of three entries", edited(byColumns(), [](Slots& s) { s.dims = {3, 4, 1}; }),
       "'Dim' must hold two counts"},
      {"negative rows", edited(byColumns(), [](Slots& s) { s.dims = {-1, 4}; }),
       "'Dim' must hold two counts"},
      {"NA columns", edited(byColumns(), [](Slots& s) { s.dims = {3, kNA}; }),
       "'Dim' must hold two counts"},
      {"p one short", edited(byColumns(), [](Slots& s) { s.pointers.pop_back(); }),
       "'p' must hold 5 entries (one per column and one more), not 4"},
      {"p one long", edited(byColumns(), [](Slots& s) { s.pointers.push_back(4); }),
       "'p' must hold 5 entries"},
      {"p empty", edited(byColumns(), [](Slots& s) { s.pointers.clear(); }),
       "'p' must hold 5 entries (one per column and one more), not 0"},
      {"p not from 0", edited(byColumns(), [](Slots& s) { s.pointers = {1, 2, 2, 3, 4}; }),
       "'p' must start at 0, not 1"},
      {"p decreasing", edited(byColumns(), [](Slots& s) { s.pointers = {0, 2, 1, 3, 4}; }),
       "'p' must not decrease, but goes from 2 to 1 at column 2"},
      {"p claiming 4 entries where i holds 2", edited(byColumns(), [](Slots& s) {
         // The values are shortened along with the indices, so that their lengths agree and the
         // end of 'p' is the one fault left to name.
         s.indices = {0, 2};
         s.doubles = {1, 2};
       }),
       "'p' ends at 4, but 'i' holds 2 entries"},
      {"p claiming fewer entries than i holds",
       edited(byColumns(), [](Slots& s) { s.pointers = {0, 2, 2, 3, 3}; }),
       "'p' ends at 3, but 'i' holds 4 entries"},
      {"x longer than i", edited(byColumns(), [](Slots& s) { s.doubles.push_back(5); }),
       "'x' holds 5 values, but 'i' holds 4 entries"},
      {"x shorter than i", edited(byColumns(), [](Slots& s) { s.doubles.pop_back(); }),
       "'x' holds 3 values, but 'i' holds 4 entries"},
      {"logical x shorter than i", edited(byColumns(), [](Slots& s) {
         s.className = "lgCMatrix";
         s.values = SparseValues::Logicals;
         // The four doubles of byColumns stay in place. The expected count of 3 shows that the
         // kind of values decides which vector is taken as 'x'.
         s.logicals = {1, 1, 0};
       }),
       "'x' is not a valid lgCMatrix: 'x' holds 3 values, but 'i' holds 4 entries"},
      {"row index at nrow", edited(byColumns(), [](Slots& s) { s.indices = {0, 3, 1, 0}; }),
       "'i' holds row index 3 in column 1, outside 0 .. 2"},
      {"negative row index", edited(byColumns(), [](Slots& s) { s.indices = {0, 2, -1, 0}; }),
       "'i' holds row index -1 in column 3, outside 0 .. 2"},
      {"row index repeated in a column",
       edited(byColumns(), [](Slots& s) { s.indices = {0, 0, 1, 0}; }),
       "'i' must increase strictly within each column, but does not in column 1"},
      {"row indices decreasing in a column",
       edited(byColumns(), [](Slots& s) { s.indices = {2, 0, 1, 0}; }),
       "'i' must increase strictly within each column, but does not in column 1"},
      {"rows: p one short", edited(byRows(), [](Slots& s) { s.pointers.pop_back(); }),
       "'x' is not a valid dgRMatrix: 'p' must hold 4 entries (one per row and one more), not 3"},
      {"rows: p end", edited(byRows(), [](Slots& s) { s.pointers = {0, 2, 3, 5}; }),
       "'p' ends at 5, but 'j' holds 4 entries"},
      {"rows: column index at ncol", edited(byRows(), [](Slots& s) { s.indices = {0, 4, 2, 0}; }),
       "'j' holds column index 4 in row 1, outside 0 .. 3"},
      {"rows: column indices decreasing in a row",
       edited(byRows(), [](Slots& s) { s.indices = {3, 0, 2, 0}; }),
       "'j' must increase strictly within each row, but does not in row 1"},
      {"pattern: p end", edited(byColumns(), [](Slots& s) {
         s.className = "ngCMatrix";
         s.values = SparseValues::Pattern;
         s.doubles.clear();
         // With the values cleared, the indices are what remains to compare with 'p', which still
         // ends at 4.
         s.indices.pop_back();
       }),
       "'x' is not a valid ngCMatrix: 'p' ends at 4, but 'i' holds 3 entries"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because view() modifies its object and the cases are const.
    Slots slots = c.slots;
    SparseMatrixView m = slots.view();
    try {
      checkSparseEntries(m);
      // Reached when the checks let the matrix through; without it, such a case would pass
      // silently.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SparseChecks, WellFormedMatricesPass) {
  Slots empty;
  empty.dims = {0, 0};
  // Even without columns 'p' holds one entry, the leading 0.
  empty.pointers = {0};
  Slots noRows = empty;
  noRows.dims = {0, 3};
  // Three columns need four pointers, all 0 because no entry can exist without rows.
  noRows.pointers = {0, 0, 0, 0};
  Slots pattern = byRows();
  pattern.values = SparseValues::Pattern;
  pattern.doubles.clear();
  for (Slots s : {byColumns(), byRows(), empty, noRows, pattern}) {
    SparseMatrixView m = s.view();
    EXPECT_NO_THROW(checkSparseEntries(m));
  }
  // Both layouts of the same matrix sum alike: the rows 1 + 4, 3 and 2.
  Slots c = byColumns(), r = byRows();
  ItemSums fromColumns = itemSumsOfRows(c.view()), fromRows = itemSumsOfRows(r.view());
  EXPECT_EQ(fromColumns.sum, (std::vector<double>{5, 3, 2}));
  // The first row gives 1 + 16 = 17, the others 9 and 4.
  EXPECT_EQ(fromColumns.sumOfSquares, (std::vector<double>{17, 9, 4}));
  EXPECT_EQ(fromColumns.nonZero, (std::vector<int>{2, 1, 1}));
  // Counts cover the zeros that are not stored: each row has 4 values, though the rows store 2, 1
  // and 1.
  EXPECT_EQ(fromColumns.count, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(fromRows.sum, fromColumns.sum);
  EXPECT_EQ(fromRows.nonZero, fromColumns.nonZero);
}

TEST(SparseChecks, ShapeReadsTheDimensionsAlone) {
  // The entries need not have been checked: the memory check comes first.
  Slots s = edited(byColumns(), [](Slots& t) { t.pointers = {7}; });
  // The single pointer 7 would be refused by checkSparseEntries, which wants five starting at 0.
  // The shape must come out right regardless.
  SparseMatrixView m = s.view();
  SparseShape shape = sparseShape(m);
  EXPECT_EQ(shape.rows, 3);
  EXPECT_EQ(shape.columns, 4);
}

}  // namespace
