// The zero-inflated engine: statistics of the non-zero observations, the
// log-likelihood, pooling, the two criteria, and the treatment of
// degenerate clusters.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_runner.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kC = 0.5 * std::log(2.0 * 3.14159265358979323846);  // 1/2 ln 2 pi

// An engine loaded with the items.
struct Loaded {
  Items items;
  hclustZI engine;
  Loaded(const std::vector<std::vector<double>>& values, bool zi, int nClusters = 1)
      : items(blocks(values)), engine(items.nObs(), items.dim, nClusters, zi) {
    engine.Init(items.x.data(), items.offsets.data());
  }
  double loglikeOfItem(int i) {
    hclustZI& e = engine;
    return e.loglike(e.itemSize[i], e.itemNZero[i], e.itemNPos[i], e.itemVar[i], e.itemP0[i]);
  }
};

TEST(ZeroInflated, WorkedExampleOfTwoItems) {
  for (bool zi : {true, false}) {
    SCOPED_TRACE(zi);
    Loaded l({{0, 0, 2, 4}, {0, 1, 3, 5}}, zi);
    hclustZI& e = l.engine;
    // A = {0, 0, 2, 4}
    EXPECT_EQ(e.itemSize[0], 4);
    EXPECT_EQ(e.itemNZero[0], 2);
    EXPECT_EQ(e.itemNPos[0], 2);
    EXPECT_EQ(e.itemMean[0], 3.0);
    EXPECT_EQ(e.itemVar[0], 1.0);
    EXPECT_EQ(e.itemP0[0], 0.5);
    EXPECT_NEAR(l.loglikeOfItem(0), -5.610465789, 1e-9);
    // B = {0, 1, 3, 5}
    EXPECT_EQ(e.itemSize[1], 4);
    EXPECT_EQ(e.itemNZero[1], 1);
    EXPECT_EQ(e.itemNPos[1], 3);
    EXPECT_EQ(e.itemMean[1], 3.0);
    EXPECT_NEAR(e.itemVar[1], 8.0 / 3.0, 1e-15);
    EXPECT_EQ(e.itemP0[1], 0.25);
    EXPECT_NEAR(l.loglikeOfItem(1), -7.977400058, 1e-9);
    // The union: N = 8, Z = 3, K = 5, M = 3, V = 2, P = 0.375.
    EXPECT_NEAR(e.loglike(8, 3, 5, 2.0, 0.375), -14.12006652, 1e-8);

    double expected = zi ? 0.5322006764 : 0.4628847083;
    EXPECT_NEAR(e.getDist()[0][0], expected, 1e-9);
    double direct = e.distance(4, 1, 3, 3.0, e.itemVar[1], 0.25, 4, 2, 2, 3.0, 1.0, 0.5, zi);
    EXPECT_EQ(bitsOf(direct), bitsOf(e.getDist()[0][0]));
    // With zi clear the criterion is the Gaussian one on the total counts
    // and the non-zero means and variances.
    if (!zi) {
      hclust g(2, 2, 1);
      EXPECT_EQ(bitsOf(direct), bitsOf(g.distance(4, 3.0, e.itemVar[1], 4, 3.0, 1.0)));
    }
    e.CAH();
    EXPECT_EQ(bitsOf(e.getHeight()[0]), bitsOf(direct));
    EXPECT_EQ(e.clusterSize[0], 8);
    EXPECT_EQ(e.clusterNZero[0], 3);
    EXPECT_EQ(e.clusterNPos[0], 5);
    EXPECT_EQ(e.clusterMean[0], 3.0);
    EXPECT_NEAR(e.clusterVar[0], 2.0, 1e-15);
    EXPECT_EQ(e.clusterP0[0], 0.375);
  }
}

TEST(ZeroInflated, LoglikeByZeroProportion) {
  hclustZI e(1, 1, 1, true);
  struct Case {
    const char* name;
    int n, z, k;
    double var, p0, expected;
  };
  const double l2 = std::log(2.0);
  const Case cases[] = {
      {"no zeros", 3, 0, 3, 4.0, 0.0, -3 * l2 - 3 * kC - 1.5},
      {"one non-zero value: sd enters as -40", 1, 0, 1, 0.0, 0.0, 40 - kC - 0.5},
      {"item {0, 5}", 2, 1, 1, 0.0, 0.5, 2 * std::log(0.5) + 40 - kC - 0.5},
      {"mixed", 5, 2, 3, 0.25, 0.4,
       3 * std::log(0.6) + 2 * std::log(0.4) - 3 * std::log(0.5) - 3 * kC - 1.5},
      {"all zero", 4, 4, 0, 0.0, 1.0, 0.0},
      {"all zero whatever the variance", 4, 4, 0, kNaN, 1.0, 0.0},
      {"NaN proportion", 0, 0, 0, 0.0, kNaN, kNaN},
      {"NaN variance", 3, 1, 2, kNaN, 1.0 / 3.0, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double got = e.loglike(c.n, c.z, c.k, c.var, c.p0);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
      continue;
    }
    EXPECT_NEAR(got, c.expected, 1e-12 * (1 + std::fabs(c.expected)));
    // The total count takes no part.
    EXPECT_EQ(bitsOf(e.loglike(c.n + 17, c.z, c.k, c.var, c.p0)), bitsOf(got));
  }
  EXPECT_NEAR(e.loglike(2, 1, 1, 0.0, 0.5), 37.19476711, 1e-8);
  Loaded l({{0, 5}}, true);
  EXPECT_EQ(l.engine.itemVar[0], 0.0);
  EXPECT_NEAR(l.loglikeOfItem(0), 37.19476711, 1e-8);
}

TEST(ZeroInflated, OnlyValuesEqualToZeroCountAsZeros) {
  struct Case {
    std::vector<double> values;
    int zeros;
  };
  const Case cases[] = {
      {{-0.0, 3, 4}, 1},
      {{0.0, -0.0}, 2},
      {{1e-300, 3}, 0},
      {{5e-324}, 0},
      {{kNaN, 1}, 0},
      {{0.0, kNaN, 0.0}, 2},
  };
  std::vector<std::vector<double>> values;
  for (const Case& c : cases) values.push_back(c.values);
  Loaded l(values, true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.engine.itemNZero[i], cases[i].zeros);
    EXPECT_EQ(l.engine.itemNPos[i], int(cases[i].values.size()) - cases[i].zeros);
    EXPECT_EQ(l.engine.itemP0[i], double(cases[i].zeros) / double(cases[i].values.size()));
  }
  EXPECT_EQ(l.engine.itemMean[2], (1e-300 + 3) / 2);
  EXPECT_TRUE(std::isnan(l.engine.itemMean[4]));
  EXPECT_TRUE(std::isnan(l.engine.itemVar[5]));
}

TEST(ZeroInflated, PoolingWeighsByNonZeroCountsAndTakesTheProportionFromCounts) {
  // {0, 1}: p0 0.5; {0, 0, 0, 2}: p0 0.75. Merged: 4 zeros of 6, not 0.625.
  for (bool zi : {true, false}) {
    Loaded l({{0, 1}, {0, 0, 0, 2}}, zi);
    l.engine.CAH();
    hclustZI& e = l.engine;
    EXPECT_EQ(e.clusterSize[0], 6);
    EXPECT_EQ(e.clusterNZero[0], 4);
    EXPECT_EQ(e.clusterNPos[0], 2);
    EXPECT_EQ(e.clusterP0[0], 4.0 / 6.0);
    EXPECT_EQ(e.clusterMean[0], 1.5);
    EXPECT_EQ(e.clusterVar[0], 0.25);
  }
}

// Unsnapped values of the two criteria, written out from their definitions.
double rawGaussian(int n1, double m1, double v1, int n2, double m2, double v2) {
  auto root = [](double v) { return std::sqrt(v < 0 ? 0 : v); };
  double N = double(n1 + n2);
  double mu = (n1 * m1 + n2 * m2) / N;
  double v = (((n2 * v2 + n1 * v1) + (n2 * (m2 - mu)) * (m2 - mu)) + (n1 * (m1 - mu)) * (m1 - mu)) / N;
  return N * reference::guardedLog(root(v)) - n1 * reference::guardedLog(root(v1)) -
         n2 * reference::guardedLog(root(v2));
}

double rawZeroInflated(const reference::Stats& a, const reference::Stats& b) {
  reference::Stats u = reference::poolZeroInflated(a, b);
  double L1 = reference::zeroInflatedLoglike(a.nZero, a.nPos, a.var, a.p0);
  double L2 = reference::zeroInflatedLoglike(b.nZero, b.nPos, b.var, b.p0);
  return (L1 + L2) - reference::zeroInflatedLoglike(u.nZero, u.nPos, u.var, u.p0);
}

TEST(ZeroInflated, DissimilaritiesBelowOneEMinusSixteenAreSnappedToPositiveZero) {
  // Near-identical clusters give values of a few units in the last place,
  // on both sides of the threshold.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  hclustZI e(1, 1, 1, true);
  int snapped = 0, negativeSnapped = 0, kept = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    bool zi = uniformInt(rng, 0, 1);
    reference::Stats a, b;
    a.nPos = uniformInt(rng, 1, 4);
    a.nZero = zi ? uniformInt(rng, 0, 3) : 0;
    a.n = a.nPos + a.nZero;
    a.p0 = double(a.nZero) / a.n;
    a.mean = unit(rng);
    // Log-likelihoods near 0 make the rounding errors of their difference
    // fall below the threshold: sd near 1 for the Gaussian criterion, near
    // the value that cancels the other terms for the zero-inflated one.
    double logSd = 0.0;
    if (zi) {
      double k = a.nPos, z = a.nZero;
      logSd = (a.nZero > 0 ? k * std::log(1 - a.p0) + z * std::log(a.p0) : 0.0) / k - kC - 0.5;
    }
    a.var = std::exp(2 * (logSd + 0.05 * (unit(rng) - 0.5)));
    b = a;
    if (uniformInt(rng, 0, 1)) {
      b.nPos = a.nPos + 1;
      b.n = a.n + 1;
      b.p0 = double(b.nZero) / b.n;
    }
    if (uniformInt(rng, 0, 1)) b.mean = a.mean + 1e-9 * unit(rng);
    double raw = zi ? rawZeroInflated(b, a) : rawGaussian(b.n, b.mean, b.var, a.n, a.mean, a.var);
    double got = e.distance(b.n, b.nZero, b.nPos, b.mean, b.var, b.p0, a.n, a.nZero, a.nPos,
                            a.mean, a.var, a.p0, zi);
    if (std::fabs(raw) < 1e-16) {
      EXPECT_EQ(bitsOf(got), 0u) << raw;
      if (raw != 0) ++snapped;
      if (raw < 0) ++negativeSnapped;
    } else {
      EXPECT_EQ(bitsOf(got), bitsOf(raw));
      ++kept;
    }
    if (!zi) {
      hclust g(1, 1, 1);
      double gaussian = g.distance(b.n, b.mean, b.var, a.n, a.mean, a.var);
      EXPECT_EQ(bitsOf(gaussian), bitsOf(got));
    }
  }
  // The search did reach both sides of the threshold.
  EXPECT_GT(snapped, 0);
  EXPECT_GT(negativeSnapped, 0);
  EXPECT_GT(kept, 0);
}

TEST(ZeroInflated, WithoutZerosAndZiClearTheRunIsTheGaussianEnginesExactly) {
  ItemMix noZeros;
  noZeros.zeros = false;
  noZeros.emptyItems = false;
  for (int seed = 0; seed < 150; ++seed) {
    std::mt19937_64 rng(seed);
    int dim = uniformInt(rng, 2, 40);
    Items items = randomItems(rng, dim, seed % 2 ? -6 : uniformInt(rng, 1, 6), noZeros);
    EngineRun gaussian = runEngine(EngineKind::Gaussian, items, 1, false);
    EngineRun zeroInflated = runEngine(EngineKind::ZeroInflatedOff, items, 1, false);
    for (reference::Stats& s : zeroInflated.clusters) {
      EXPECT_EQ(s.nZero, 0);
      EXPECT_EQ(s.nPos, s.n);
      EXPECT_EQ(s.p0, 0.0);
      s.nPos = 0;
    }
    EXPECT_EQ(compareRuns(gaussian, zeroInflated, true), "") << "seed " << seed;
  }
}

TEST(ZeroInflated, WithoutZerosAndZiSetTheTableIsTheGaussianOneUpToRounding) {
  ItemMix plain;
  plain.zeros = false;
  plain.emptyItems = false;
  plain.nonFinite = false;
  plain.extremes = false;
  for (int seed = 0; seed < 60; ++seed) {
    std::mt19937_64 rng(seed);
    Items items = randomItems(rng, uniformInt(rng, 2, 30), -6, plain);
    EngineRun gaussian = runEngine(EngineKind::Gaussian, items, 1, false);
    EngineRun zeroInflated = runEngine(EngineKind::ZeroInflated, items, 1, false);
    for (std::size_t r = 0; r < gaussian.table.size(); ++r)
      for (std::size_t c = 0; c <= r; ++c) {
        double g = gaussian.table[r][c];
        EXPECT_NEAR(zeroInflated.table[r][c], g, 1e-10 * (1 + std::fabs(g)))
            << "seed " << seed << " [" << r << "][" << c << "]";
      }
  }
}

TEST(ZeroInflated, ZiClearWithZerosUsesTheNonZeroStatistics) {
  // {0, 0, 2, 4}: this engine keeps mean 3 and variance 1 with count 4,
  // where the Gaussian engine uses mean 1.5 and variance 2.75.
  Loaded l({{0, 0, 2, 4}, {1, 3}}, false);
  hclust g(6, 2, 1);
  EXPECT_EQ(bitsOf(l.engine.getDist()[0][0]), bitsOf(g.distance(2, 2.0, 1.0, 4, 3.0, 1.0)));
  EXPECT_NE(l.engine.getDist()[0][0], g.distance(2, 2.0, 1.0, 4, 1.5, 2.75));
}

TEST(ZeroInflated, AllZeroClustersHaveMeanAndVarianceZeroAndFiniteDistances) {
  const double zeroZero = 0.0;
  // Items {0, 0}, {-0.0, 0}, {1, 3}.
  for (bool zi : {true, false}) {
    SCOPED_TRACE(zi);
    Loaded l({{0, 0}, {-0.0, 0}, {1, 3}}, zi);
    hclustZI& e = l.engine;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bitsOf(e.itemMean[i]), 0u);
      EXPECT_EQ(bitsOf(e.itemVar[i]), 0u);
      EXPECT_EQ(e.itemP0[i], 1.0);
      EXPECT_EQ(bitsOf(l.loglikeOfItem(i)), 0u);
    }
    double** d = e.getDist();
    // Two all-zero items: with zi the union's log-likelihood is 0 as well;
    // without it both sides are -40 per observation.
    EXPECT_EQ(bitsOf(d[0][0]), bitsOf(zeroZero));
    // An all-zero item against {1, 3}: with zi only the zero indicator
    // changes, 4 zeros-or-not at p0 = 1/2 instead of certainties; without zi
    // the Gaussian of counts 2 and 2, means 0 and 2, variances 0 and 1.
    double expected = zi ? 4 * std::log(2.0) : 2 * std::log(1.5) + 80;
    EXPECT_NEAR(d[1][0], expected, 1e-12 * expected);
    EXPECT_NEAR(d[1][1], expected, 1e-12 * expected);
    e.CAH();
    EXPECT_EQ(e.getMerge()[0][0], -1.0);
    EXPECT_EQ(e.getMerge()[0][1], -2.0);
    EXPECT_EQ(bitsOf(e.getHeight()[0]), 0u);
  }
  // Pooling two all-zero clusters (no non-zero observation) gives mean and
  // variance 0, not 0/0.
  Loaded l({{0, 0}, {0, -0.0, 0}}, true);
  l.engine.CAH();
  EXPECT_EQ(l.engine.clusterNPos[0], 0);
  EXPECT_EQ(bitsOf(l.engine.clusterMean[0]), 0u);
  EXPECT_EQ(bitsOf(l.engine.clusterVar[0]), 0u);
  EXPECT_EQ(l.engine.clusterP0[0], 1.0);
}

TEST(ZeroInflated, NegativeVarianceCountsAsZeroOnlyUnderTheSquareRoot) {
  // {0.1, 0.1, 0.1}: one-pass variance about -1.7e-18.
  for (bool zi : {true, false}) {
    SCOPED_TRACE(zi);
    Loaded l({{0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}, {1, 3}}, zi);
    hclustZI& e = l.engine;
    ASSERT_LT(e.itemVar[0], 0.0);
    EXPECT_NEAR(l.loglikeOfItem(0), 120 - 3 * kC - 1.5, 1e-12);
    double** d = e.getDist();
    // Equal constant items: every standard deviation enters as -40.
    EXPECT_EQ(bitsOf(d[0][0]), 0u) << d[0][0];
    for (double v : {d[1][0], d[1][1]}) EXPECT_TRUE(std::isfinite(v)) << v;
    if (!zi) {
      // Gaussian of (2, 2, 1) and (3, 0.1, 0): pooled mean 0.86.
      double mu = 0.86;
      double v = (2 * 1.0 + 3 * (0.1 - mu) * (0.1 - mu) + 2 * (2 - mu) * (2 - mu)) / 5;
      EXPECT_NEAR(d[1][0], 5 * std::log(std::sqrt(v)) + 3 * 40.0, 1e-12);
    }
    // NaN stays NaN.
    EXPECT_TRUE(std::isnan(e.loglike(3, 0, 3, kNaN, 0.0)));
  }
  std::vector<double> x = {0.1, 0.1, 0.1, 1, 3};
  hclust g(int(x.size()), 2, 1);
  std::vector<int> offsets = {0, 3, 5};
  g.Init(x.data(), offsets.data());
  ASSERT_LT(g.itemVar[0], 0.0);
  EXPECT_TRUE(std::isfinite(g.getDist()[0][0]));
  EXPECT_EQ(bitsOf(g.distance(3, g.itemMean[0], g.itemVar[0], 3, g.itemMean[0], g.itemVar[0])),
            0u);
  EXPECT_TRUE(std::isnan(g.distance(3, 0.1, kNaN, 2, 2.0, 1.0)));
}

TEST(ZeroInflated, EmptyItemHasNaNProportionAndNaNDistancesWithZi) {
  Loaded l({{}, {1, 3}, {0, 2}}, true);
  hclustZI& e = l.engine;
  EXPECT_EQ(e.itemSize[0], 0);
  EXPECT_EQ(e.itemNZero[0], 0);
  EXPECT_EQ(e.itemNPos[0], 0);
  EXPECT_TRUE(std::isnan(e.itemP0[0]));
  EXPECT_TRUE(std::isnan(l.loglikeOfItem(0)));
  EXPECT_TRUE(std::isnan(e.getDist()[0][0]));
  EXPECT_TRUE(std::isnan(e.getDist()[1][0]));
  EXPECT_TRUE(std::isfinite(e.getDist()[1][1]));
}

TEST(ZeroInflated, EmptyItemKeepsNaNStatisticsSoItsGaussianDistancesAreNaN) {
  // Unlike an all-zero item, an item without observations has no mean to
  // speak of: with zi clear its distances are NaN, not 0.
  Loaded l({{}, {1, 3}, {0, 0}}, false);
  hclustZI& e = l.engine;
  EXPECT_TRUE(std::isnan(e.itemMean[0]));
  EXPECT_TRUE(std::isnan(e.itemVar[0]));
  EXPECT_EQ(e.itemMean[2], 0.0);
  EXPECT_EQ(e.itemVar[2], 0.0);
  EXPECT_TRUE(std::isnan(e.getDist()[0][0]));
  EXPECT_TRUE(std::isnan(e.getDist()[1][0]));
  EXPECT_TRUE(std::isfinite(e.getDist()[1][1]));
}

}  // namespace
