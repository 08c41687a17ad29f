// Construction and the per-item statistics pass that every Init starts with.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine_runner.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Construction, EveryArrayStartsZeroAndTheMergeRecordEmpty) {
  const int nObs = 7, dim = 4, nClusters = 2;
  hclustZI e(nObs, dim, nClusters, true);
  EXPECT_EQ(e.nObs, nObs);
  EXPECT_EQ(e.dim, dim);
  EXPECT_EQ(e.nClusters, nClusters);
  EXPECT_EQ(e.perItem, 1);  // 7 / 4, truncated
  EXPECT_TRUE(e.zi);
  for (int k = 0; k < 3 * nClusters; ++k) EXPECT_EQ(bitsOf(e.phi[k]), 0u);
  for (int j = 0; j < nObs; ++j) EXPECT_EQ(bitsOf(e.data[j]), 0u);
  for (int i = 0; i <= dim; ++i) EXPECT_EQ(e.offsets[i], 0);
  for (int i = 0; i < dim; ++i) {
    for (double v : {e.clusterMean[i], e.clusterVar[i], e.itemMean[i], e.itemVar[i],
                     e.newDist[i], e.clusterP0[i], e.itemP0[i]})
      EXPECT_EQ(bitsOf(v), 0u);
    for (ClusterCount v : {e.clusterSize[i], e.clusterNZero[i], e.clusterNPos[i]}) EXPECT_EQ(v, 0);
    for (int v : {e.itemSize[i], e.itemNZero[i], e.itemNPos[i]}) EXPECT_EQ(v, 0);
    for (int k = 0; k < nClusters; ++k) EXPECT_EQ(bitsOf(e.membership[i][k]), 0u);
    EXPECT_EQ(e.lastStep[i], -1);
  }
  for (int r = 0; r + 1 < dim; ++r) {
    for (int c = 0; c <= r; ++c) EXPECT_EQ(bitsOf(e.dist[r][c]), 0u);
    EXPECT_EQ(bitsOf(e.height[r]), 0u);
    EXPECT_EQ(bitsOf(e.merge[r][0]), 0u);
    EXPECT_EQ(bitsOf(e.merge[r][1]), 0u);
  }
  EXPECT_EQ(e.labels, (std::vector<int>{1, 2, 3, 4}));
}

// One item of the statistics-pass table and what the pass must make of it.
struct StatsCase {
  const char* name;
  std::vector<double> values;
  double mean;  // NaN: expect NaN
  double var;   // NaN: expect NaN; checked bitwise otherwise, unless approx
  bool approxVar;
};

template <class Engine>
void checkStatisticsPass(Engine& e, const std::vector<StatsCase>& cases,
                         const std::vector<double>& x, const std::vector<int>& offsets) {
  for (int j = 0; j < int(x.size()); ++j) EXPECT_TRUE(sameValue(e.data[j], x[j])) << j;
  for (int i = 0; i <= int(cases.size()); ++i) EXPECT_EQ(e.offsets[i], offsets[i]);
  for (int i = 0; i < int(cases.size()); ++i) {
    const StatsCase& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.clusterSize[i], int(c.values.size()));
    if (std::isnan(c.mean))
      EXPECT_TRUE(std::isnan(e.clusterMean[i]));
    else
      EXPECT_EQ(e.clusterMean[i], c.mean);
    if (std::isnan(c.var))
      EXPECT_TRUE(std::isnan(e.clusterVar[i]));
    else if (c.approxVar)
      EXPECT_NEAR(e.clusterVar[i], c.var, 1e-15);
    else
      EXPECT_EQ(bitsOf(e.clusterVar[i]), bitsOf(c.var)) << e.clusterVar[i];
    // The item arrays are copies, bit for bit.
    EXPECT_TRUE(sameValue(e.itemMean[i], e.clusterMean[i]));
    EXPECT_TRUE(sameValue(e.itemVar[i], e.clusterVar[i]));
    EXPECT_EQ(e.itemSize[i], e.clusterSize[i]);
  }
}

TEST(StatisticsPass, EdgeCasesOfTheOnePassFormula) {
  const std::vector<StatsCase> cases = {
      {"empty item: 0/0", {}, kNaN, kNaN, false},
      {"one observation: var exactly 0", {0.1}, 0.1, 0.0, false},
      {"one negative observation", {-3.75}, -3.75, 0.0, false},
      {"one observation whose square underflows", {1e-200}, 1e-200, 0.0, false},
      {"all equal, exact", {2.0, 2.0, 2.0}, 2.0, 0.0, false},
      {"divisor n, not n-1", {1.0, 2.0, 3.0, 4.0}, 2.5, 1.25, false},
      {"zeros count as values", {0.0, 0.0, 2.0, 4.0}, 1.5, 2.75, false},
      {"a NaN observation", {1.0, kNaN}, kNaN, kNaN, false},
      {"an infinity: Inf - Inf", {1.0, std::numeric_limits<double>::infinity()},
       std::numeric_limits<double>::infinity(), kNaN, false},
  };
  // The items sit between guard values that must not be read: the offsets
  // need not start at 0 nor end at nObs.
  std::vector<double> x = {kNaN};
  std::vector<int> offsets;
  for (const StatsCase& c : cases) {
    offsets.push_back(int(x.size()));
    x.insert(x.end(), c.values.begin(), c.values.end());
  }
  offsets.push_back(int(x.size()));
  x.push_back(kNaN);
  const int dim = int(cases.size());
  {
    SCOPED_TRACE("hclustOriginal");
    hclustOriginal e(int(x.size()), dim, 1);
    e.Init(x.data(), offsets.data());
    checkStatisticsPass(e, cases, x, offsets);
  }
  {
    SCOPED_TRACE("hclust");
    hclust e(int(x.size()), dim, 1);
    e.Init(x.data(), offsets.data());
    checkStatisticsPass(e, cases, x, offsets);
  }
}

TEST(StatisticsPass, ThreeEqualValuesGiveATinyNegativeVarianceKeptAsIs) {
  std::vector<double> x = {0.1, 0.1, 0.1, 1.0, 3.0};
  std::vector<int> offsets = {0, 3, 5};
  hclust plain(5, 2, 1);
  plain.Init(x.data(), offsets.data());
  hclustZI zeroInflated(5, 2, 1, true);
  zeroInflated.Init(x.data(), offsets.data());
  for (double var : {plain.clusterVar[0], plain.itemVar[0], zeroInflated.clusterVar[0],
                     zeroInflated.itemVar[0]}) {
    EXPECT_LT(var, -1.5e-18);
    EXPECT_GT(var, -2.0e-18);
  }
  // Treating it as 0 happens only where a square root is taken; the table
  // entries that use it are finite.
  EXPECT_TRUE(std::isfinite(plain.getDist()[0][0]));
  EXPECT_TRUE(std::isfinite(zeroInflated.getDist()[0][0]));
}

TEST(StatisticsPass, InitKeepsItsOwnCopiesOfDataAndOffsets) {
  std::mt19937_64 rng(11);
  Items items = randomItems(rng, 12, -5);
  for (EngineKind kind : {EngineKind::Ward, EngineKind::Gaussian, EngineKind::ZeroInflated}) {
    SCOPED_TRACE(engineName(kind));
    // A read of the freed buffers is a use after free under AddressSanitizer
    // and sees the garbage written into them otherwise.
    EngineRun dropped = runEngine(kind, items, 1, false, true);
    EngineRun kept = runEngine(kind, items, 1, false, false);
    EXPECT_EQ(compareRuns(kept, dropped, kind != EngineKind::Ward), "");
  }
}

TEST(StatisticsPass, SingleItemHasNoTableAndNothingToMerge) {
  std::vector<double> x = {4.0, 6.0};
  std::vector<int> offsets = {0, 2};
  for (EngineKind kind : {EngineKind::Ward, EngineKind::Gaussian, EngineKind::ZeroInflated,
                          EngineKind::ZeroInflatedOff}) {
    SCOPED_TRACE(engineName(kind));
    testConsole().clear();
    Items items;
    items.dim = 1;
    items.x = x;
    items.offsets = offsets;
    EngineRun run = runEngine(kind, items, 1, false);
    EXPECT_TRUE(run.table.empty());
    EXPECT_TRUE(run.height.empty());
    ASSERT_EQ(run.clusters.size(), 1u);
    EXPECT_EQ(run.clusters[0].n, 2);
    EXPECT_EQ(run.clusters[0].mean, 5.0);
    EXPECT_EQ(run.clusters[0].var, 1.0);
    EXPECT_EQ(testConsole().text(), "");
  }
}

// A resolution adds the rounding variance to every item that has values the
// variance covers, after the one-pass formula; items at the guard of the
// standard deviation are counted, with it and without.
TEST(StatisticsPass, AResolutionAddsItsRoundingVarianceAndTheGuardIsCounted) {
  // Items: equal counts, a single count, counts 1 and 3, zeros only.
  const std::vector<double> x = {1, 0, 1, 1, 0, 0, 4, 0, 1, 0, 3, 0, 0, 0, 0, 0};
  const std::vector<int> offsets = {0, 4, 8, 12, 16};
  for (double width : {0.0, 1.0, 0.5}) {
    SCOPED_TRACE(width);
    const double c = width * width / 12.0;
    hclustZI zi(16, 4, 1, true);
    zi.setResolution(width);
    zi.Init(const_cast<double*>(x.data()), const_cast<int*>(offsets.data()));
    const double oneItemVar[] = {0.0, 0.0, 5.0 - 4.0, 0.0};
    for (int i = 0; i < 3; ++i) {
      const double expected = width > 0.0 ? oneItemVar[i] + c : oneItemVar[i];
      EXPECT_EQ(bitsOf(zi.itemVar[i]), bitsOf(expected)) << i;
      EXPECT_EQ(bitsOf(zi.clusterVar[i]), bitsOf(expected)) << i;
    }
    // Zeros only: nothing for the variance to cover, no weight in pooling.
    EXPECT_EQ(bitsOf(zi.itemVar[3]), 0u);
    EXPECT_EQ(zi.itemsAtSigmaGuard(), width > 0.0 ? 0 : 2);

    // Without zeros apart every item has values: all four carry the term.
    hclustOriginal ward(16, 4, 1);
    ward.setResolution(width);
    ward.Init(const_cast<double*>(x.data()), const_cast<int*>(offsets.data()));
    EXPECT_EQ(bitsOf(ward.itemVar[3]), bitsOf(width > 0.0 ? 0.0 + c : 0.0));
    EXPECT_EQ(ward.itemsAtSigmaGuard(), width > 0.0 ? 0 : 1);
  }
}

}  // namespace
