// The base engine on its own: Ward's criterion, its agglomeration down to
// nClusters clusters, and the mixture parameters and memberships derived
// from them.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "driver.h"
#include "engine_runner.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Ward {
  std::vector<double> x;
  std::vector<int> offsets;
  hclustOriginal engine;
  Ward(std::vector<double> data, std::vector<int> itemOffsets, int nClusters)
      : x(std::move(data)),
        offsets(std::move(itemOffsets)),
        engine(int(x.size()), int(offsets.size()) - 1, nClusters) {
    engine.Init(x.data(), offsets.data());
    engine.CAH();
    engine.compute_phi();
  }
  double mean(int k) const { return engine.phi[k]; }
  double sd(int k) const { return engine.phi[engine.nClusters + k]; }
  double proportion(int k) const { return engine.phi[2 * engine.nClusters + k]; }
  // The one column marked in row i, -1 when the row holds anything but
  // exactly one 1.0 and zeros.
  int marked(int i) const {
    int found = -1;
    for (int k = 0; k < engine.nClusters; ++k) {
      double v = engine.membership[i][k];
      if (v == 1.0 && found < 0)
        found = k;
      else if (bitsOf(v) != 0)
        return -1;
    }
    return found;
  }
};

TEST(WardDistance, IsTheIncreaseOfTheSumOfSquares) {
  hclustOriginal e(2, 2, 1);
  struct Case {
    double nP, mP, vP, nQ, mQ, vQ, expected;
  };
  const Case exact[] = {
      {1, 0, 0, 1, 2, 0, 2},  // two single observations 0 and 2
      {2, 1, 0, 1, 4, 0, 6},  // 2 * 1 / 3 * 3^2
      {3, 5, 2, 3, 5, 7, 0},  // equal means
  };
  for (const Case& c : exact)
    EXPECT_EQ(e.distance(c.nP, c.mP, c.vP, c.nQ, c.mQ, c.vQ), c.expected);
  std::vector<double> x = {0, 2};
  std::vector<int> offsets = {0, 1, 2};
  e.Init(x.data(), offsets.data());
  EXPECT_EQ(e.dist[0][0], 2.0);

  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int trial = 0; trial < 500; ++trial) {
    double nP = uniformInt(rng, 1, 50), nQ = uniformInt(rng, 1, 50);
    double mP = u(rng), mQ = u(rng), vP = u(rng) + 10, vQ = u(rng) + 10;
    double expected = nP * nQ / (nP + nQ) * (mP - mQ) * (mP - mQ);
    double scale = nP * vP + nQ * vQ + expected;
    EXPECT_NEAR(e.distance(nP, mP, vP, nQ, mQ, vQ), expected, 1e-12 * scale) << trial;
  }
}

// Sum of squared deviations from their mean of the covered observations,
// and that mean, in long double.
std::pair<long double, long double> coveredSumOfSquares(const std::vector<double>& x, int from,
                                                        int to) {
  long double mean = 0, ss = 0;
  for (int j = from; j < to; ++j) mean += x[j];
  mean /= (to - from);
  for (int j = from; j < to; ++j) ss += (x[j] - mean) * (x[j] - mean);
  return {ss, mean};
}

TEST(WardMixture, AsManyClustersAsItemsUsesTheItemsThemselves) {
  std::mt19937_64 rng(2);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 20; ++trial) {
    int dim = uniformInt(rng, 1, 12);
    std::vector<int> offsets = {0};
    std::vector<double> x;
    for (int i = 0; i < dim; ++i) {
      int n = uniformInt(rng, 1, 5);
      for (int j = 0; j < n; ++j) x.push_back(10 * i + normal(rng));  // distinct means
      offsets.push_back(int(x.size()));
    }
    Ward w(x, offsets, dim);
    const hclustOriginal& e = w.engine;
    long double within = 0;
    for (int i = 0; i < dim; ++i) {
      EXPECT_EQ(bitsOf(w.mean(i)), bitsOf(e.itemMean[i]));
      EXPECT_EQ(w.proportion(i), double(offsets[i + 1] - offsets[i]) / double(x.size()));
      EXPECT_EQ(w.marked(i), i);
      within += coveredSumOfSquares(x, offsets[i], offsets[i + 1]).first;
    }
    double sd = std::sqrt(double(within / x.size()));
    for (int k = 0; k < dim; ++k) EXPECT_NEAR(w.sd(k), sd, 1e-9 * (1 + sd));
  }
}

TEST(WardMixture, OneClusterGivesThePooledMeanAndPopulationSd) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::vector<int> offsets;
  };
  const Case cases[] = {
      {"offsets cover the data", {1, 2, 3, 4, 10, 12, -3, 0.5}, {0, 2, 3, 6, 8}},
      {"offsets cover part of it", {99, -99, 1, 2, 3, 4, 5, 6, 99, -99}, {2, 5, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ward w(c.x, c.offsets, 1);
    int from = c.offsets.front(), to = c.offsets.back();
    auto [ss, mean] = coveredSumOfSquares(c.x, from, to);
    EXPECT_NEAR(w.mean(0), double(mean), 1e-12);
    EXPECT_NEAR(w.sd(0), std::sqrt(double(ss / c.x.size())), 1e-12);
    EXPECT_EQ(w.proportion(0), double(to - from) / double(c.x.size()));
    for (int i = 0; i + 1 < int(c.offsets.size()); ++i) EXPECT_EQ(w.marked(i), 0);
  }
  Ward all({1, 2, 3, 4, 10, 12, -3, 0.5}, {0, 2, 3, 6, 8}, 1);
  EXPECT_EQ(all.proportion(0), 1.0);
}

TEST(WardMixture, EqualCostsGoToTheLowerClusterAndNaNCostsAreNeverTaken) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::vector<int> best;
  };
  const Case cases[] = {
      // Items 1 and 2 are the same centre: item 2's costs tie.
      {"duplicate centres", {5, 5, 9}, {0, 0, 2}},
      // Centre 1 is NaN: every cost against it is NaN, and a finite cost
      // never beats a NaN start either.
      {"NaN first centre", {kNaN, 1}, {0, 0}},
      {"NaN second centre", {1, kNaN}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dim = int(c.x.size());
    Ward w(c.x, regularOffsets(dim, 1), dim);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(w.marked(i), c.best[i]) << i;
  }
}

// The best-centre assignment and the common sd as defined, from the final
// clusters of an engine.
struct Assignment {
  std::vector<int> best;
  double total = 0.0;
};

Assignment assign(const hclustOriginal& e) {
  Assignment a;
  auto cost = [&e](int i, int k) {
    int n = e.itemSize[i];
    double x = e.itemMean[i], s = e.itemVar[i];
    double S = (x * x + s) * n;
    double T = double(2 * n) * x;
    return (S - T * e.clusterMean[k]) + (n * e.clusterMean[k]) * e.clusterMean[k];
  };
  for (int i = 0; i < e.dim; ++i) {
    int best = 0;
    for (int k = 1; k < e.nClusters; ++k)
      if (cost(i, k) < cost(i, best)) best = k;
    a.best.push_back(best);
  }
  for (int i = 0; i < e.dim; ++i) a.total += cost(i, a.best[i]);
  return a;
}

TEST(WardMixture, EveryItemIsMarkedOnceAtItsBestCentre) {
  ItemMix mix;
  mix.emptyItems = false;
  mix.nonFinite = false;
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    int dim = uniformInt(rng, 1, 40);
    Items items = randomItems(rng, dim, -6, mix);
    int nClusters = uniformInt(rng, 1, dim);
    Ward w(items.x, items.offsets, nClusters);
    const hclustOriginal& e = w.engine;
    Assignment a = assign(e);
    for (int i = 0; i < dim; ++i) ASSERT_EQ(w.marked(i), a.best[i]) << "seed " << seed;
    double quotient = a.total / double(items.nObs());
    double sd = std::sqrt(quotient < 0 ? 0.0 : quotient);
    for (int k = 0; k < nClusters; ++k) {
      EXPECT_TRUE(sameValue(w.mean(k), e.clusterMean[k]));
      EXPECT_TRUE(sameValue(w.sd(k), sd)) << "seed " << seed;
      EXPECT_EQ(w.proportion(k), double(e.clusterSize[k]) / double(items.nObs()));
    }
    // Nothing compute_phi reads changes, so a second call repeats the first.
    std::vector<double> phi(e.phi, e.phi + 3 * nClusters);
    w.engine.compute_phi();
    EXPECT_EQ(firstDifference(phi.data(), e.phi, 3 * nClusters), -1);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(w.marked(i), a.best[i]);
  }
}

TEST(WardMixture, SumOfSquaresBelowZeroByRoundingGivesSdZero) {
  // Constant data: the total cost is zero up to rounding. Find constants for
  // which rounding makes it negative, where the square root would be NaN.
  int found = 0;
  for (double value : {0.1, 0.2, 0.3, 0.7, 1.1, 1.3, 2.9, 3.3, 7.1, 0.01, 1e-5, 123.456}) {
    std::vector<double> x(12, value);
    for (int nClusters : {1, 2}) {
      Ward w(x, regularOffsets(4, 3), nClusters);
      if (assign(w.engine).total >= 0) continue;
      ++found;
      for (int k = 0; k < nClusters; ++k) EXPECT_EQ(bitsOf(w.sd(k)), 0u) << value;
    }
  }
  EXPECT_GT(found, 0);
}

// The Ward partition as the reference's merge record gives it: items joined
// by the recorded merges share a cluster, and each final cluster is the
// slot whose representative item it holds. 1-based.
std::vector<int> referencePartition(const Items& items, int nClusters) {
  reference::Clustering ref = reference::cluster(reference::Criterion::Ward, items, nClusters);
  const int dim = items.dim;
  std::vector<int> parent(dim);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&parent](int i) {
    while (parent[i] != i) i = parent[i];
    return i;
  };
  std::vector<int> stepItem(std::size_t(dim), -1);  // an item of the cluster of each step
  auto itemOf = [&stepItem](int entry) { return entry < 0 ? -entry - 1 : stepItem[entry - 1]; };
  for (int s = 0; s < dim - nClusters; ++s) {
    int a = itemOf(ref.merge[s][0]), b = itemOf(ref.merge[s][1]);
    parent[find(b)] = find(a);
    stepItem[s] = a;
  }
  std::vector<int> cluster(dim, 0);
  for (int i = 0; i < dim; ++i)
    for (int k = 0; k < nClusters; ++k)
      if (find(i) == find(ref.labels[k] - 1)) cluster[i] = k + 1;
  return cluster;
}

TEST(WardPartition, ItemsGoToTheClusterTheyWereMergedInto) {
  // Items {0, 2}, {10, 12}, {11, 13}: items 2 and 3 merge, and the last
  // item, moved into the freed slot, is gone; the clusters are {1}, {2, 3}.
  const std::vector<double> x = {0, 2, 10, 12, 11, 13};
  WardMixture mixture = runWardMixture(x.data(), 3, 2, 2, ThreadRequest{1}, nullptr);
  EXPECT_EQ(std::vector<int>(mixture.cluster.data(), mixture.cluster.data() + 3),
            (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(mixture.size, (Eigen::Matrix<ClusterCount, Eigen::Dynamic, 1>(2) << 2, 4).finished());

  ItemMix mix;
  mix.emptyItems = false;
  for (int seed = 0; seed < 300; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = uniformInt(rng, 1, 30), perItem = uniformInt(rng, 1, 5);
    const int nClusters = uniformInt(rng, 1, dim);
    Items items = randomItems(rng, dim, perItem, mix);
    WardMixture m =
        runWardMixture(items.x.data(), dim, perItem, nClusters, ThreadRequest{1}, nullptr);
    ASSERT_EQ(m.cluster.size(), dim);
    std::vector<int> expected = referencePartition(items, nClusters);
    std::vector<int> observations(nClusters, 0);
    for (int i = 0; i < dim; ++i) {
      ASSERT_EQ(m.cluster[i], expected[i]) << "seed " << seed << ", item " << i;
      observations[m.cluster[i] - 1] += perItem;
    }
    for (int k = 0; k < nClusters; ++k) EXPECT_EQ(m.size[k], observations[k]) << seed;
  }
}

TEST(WardPartition, TrackingLeavesTheMixtureAsTheBaseEngineComputesIt) {
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = uniformInt(rng, 1, 30), perItem = uniformInt(rng, 1, 5);
    const int nClusters = uniformInt(rng, 1, dim);
    Items items = randomItems(rng, dim, perItem);
    WardMixture m =
        runWardMixture(items.x.data(), dim, perItem, nClusters, ThreadRequest{1}, nullptr);
    Ward plain(items.x, items.offsets, nClusters);
    for (int k = 0; k < nClusters; ++k) {
      EXPECT_TRUE(sameValue(m.mean[k], plain.mean(k))) << seed;
      EXPECT_TRUE(sameValue(m.proportion[k], plain.proportion(k))) << seed;
      EXPECT_EQ(m.size[k], plain.engine.clusterSize[k]) << seed;
    }
    EXPECT_TRUE(sameValue(m.sd, plain.sd(0))) << seed;
    for (int i = 0; i < dim; ++i) EXPECT_EQ(m.membership[i], plain.marked(i) + 1) << seed;
  }
}

}  // namespace
