// The Gaussian likelihood-ratio engine: mylog, the merge cost, and the
// agglomeration loop that all engines share (minimum search, merge record,
// compaction).
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine_runner.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Items with one observation each.
Items singletons(const std::vector<double>& values) {
  Items items;
  items.dim = int(values.size());
  items.x = values;
  items.offsets = regularOffsets(items.dim, 1);
  return items;
}

TEST(Mylog, LogarithmExceptMinusFortyBelowTheStrictThreshold) {
  struct Case {
    double x;
    double expected;  // NaN: expect NaN
  };
  const Case cases[] = {
      {1e-17, -40.0},
      {std::nextafter(1e-16, 0.0), -40.0},
      {1e-16, std::log(1e-16)},  // |x| = 1e-16 takes the logarithm
      {0.0, -40.0},
      {-0.0, -40.0},
      {-1e-17, -40.0},  // the guard looks at the magnitude
      {-1e-16, kNaN},
      {-1.0, kNaN},
      {kNaN, kNaN},
      {1.0, 0.0},
      {kInf, kInf},
      {-kInf, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    double got = mylog(c.x);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
  EXPECT_NEAR(mylog(1e-16), -36.841361487904734, 1e-12);
  EXPECT_LT(-40.0, mylog(1e-16));
}

TEST(SnapToZero, BelowOneEMinusSixteenBecomesPositiveZero) {
  struct Case {
    double d;
    double expected;
  };
  const Case cases[] = {
      {1e-16, 1e-16},
      {-1e-16, -1e-16},
      {std::nextafter(1e-16, 0.0), 0.0},
      {-5e-17, 0.0},
      {-0.0, 0.0},
      {3.5, 3.5},
      {-kInf, -kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(bitsOf(snapToZero(c.d)), bitsOf(c.expected)) << c.d;
  EXPECT_TRUE(std::isnan(snapToZero(kNaN)));
}

TEST(GaussianDistance, TwoSingleObservationsCostTwiceLogHalfGapPlusEighty) {
  // Both variances are 0, so each own term is -40; the pooled standard
  // deviation is half the gap.
  const std::pair<double, double> cases[] = {
      {0.0, 2.0}, {0.0, 4.0}, {-3.0, 7.0}, {2.0, 0.0}, {1e6, -1e6}, {0.0, 4e-16},
      {1.0, 1.0}, {0.0, 1e-16}, {-1e-16, 0.0}};
  for (auto [x, y] : cases) {
    SCOPED_TRACE(testing::Message() << x << " and " << y);
    double gap = std::fabs(x - y);
    double expected = gap >= 2e-16 ? 2.0 * std::log(gap / 2.0) + 80.0 : 0.0;
    hclust e(2, 2, 1);
    double got = e.distance(1, x, 0.0, 1, y, 0.0);
    EXPECT_NEAR(got, expected, 1e-12 * (1.0 + std::fabs(expected)));
    if (expected == 0.0) {
      EXPECT_EQ(bitsOf(got), 0u);
    }

    // dim = 2: the table entry, the one height and the row (-1, -2).
    std::vector<double> data = {x, y};
    std::vector<int> offsets = {0, 1, 2};
    e.Init(data.data(), offsets.data());
    EXPECT_EQ(bitsOf(e.getDist()[0][0]), bitsOf(got));
    e.CAH();
    EXPECT_EQ(bitsOf(e.getHeight()[0]), bitsOf(got));
    EXPECT_EQ(e.getMerge()[0][0], -1.0);
    EXPECT_EQ(e.getMerge()[0][1], -2.0);
  }
  hclust e(2, 2, 1);
  EXPECT_DOUBLE_EQ(e.distance(1, 0.0, 0.0, 1, 2.0, 0.0), 80.0);
}

// Maximised Gaussian log-likelihood of a sample, from a two-pass variance.
long double sampleLoglike(const std::vector<double>& v) {
  long double n = v.size(), mean = 0, ss = 0;
  for (double x : v) mean += x;
  mean /= n;
  for (double x : v) ss += (x - mean) * (x - mean);
  const long double pi = 3.141592653589793238462643383279502884L;
  return -n / 2 * (std::log(2 * pi * ss / n) + 1);
}

TEST(GaussianDistance, IsTheLossOfLogLikelihoodWhenTwoSamplesShareOneNormal) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<double> a(uniformInt(rng, 2, 20)), b(uniformInt(rng, 2, 20));
    double shift = normal(rng) * 3, scaleA = 0.1 + uniformInt(rng, 0, 9), scaleB = 0.5;
    for (double& v : a) v = scaleA * normal(rng);
    for (double& v : b) v = shift + scaleB * normal(rng);
    std::vector<double> both = a;
    both.insert(both.end(), b.begin(), b.end());
    long double expected = sampleLoglike(a) + sampleLoglike(b) - sampleLoglike(both);
    Items items = blocks({a, b});
    hclust e(items.nObs(), 2, 1);
    e.Init(items.x.data(), items.offsets.data());
    // The later item's triple goes first.
    double got = e.distance(e.itemSize[1], e.itemMean[1], e.itemVar[1], e.itemSize[0],
                            e.itemMean[0], e.itemVar[0]);
    EXPECT_NEAR(got, double(expected), 1e-9 * (1.0 + std::fabs(double(expected)))) << trial;
    EXPECT_EQ(bitsOf(e.getDist()[0][0]), bitsOf(got));
  }
}

// The first `steps` merge rows of a run.
std::vector<std::array<int, 2>> firstRows(const EngineRun& run, int steps) {
  return std::vector<std::array<int, 2>>(run.merge.begin(), run.merge.begin() + steps);
}

TEST(AgglomerationLoop, TiesGoToTheLastMinimumOfTheRowMajorScan) {
  using Rows = std::vector<std::array<int, 2>>;
  struct Case {
    const char* name;
    Items items;
    Rows rows;  // leading merge rows expected
    std::vector<double> wardMeans;  // Ward: slot means after the first merge
    std::vector<int> wardSizes;     // and slot sizes
  };
  const Case cases[] = {
      // Every entry 0 at every step: positions m-1 and m merge each time.
      {"all equal", blocks({{2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}}),
       Rows{{-4, -5}, {-3, 1}, {-2, 2}, {-1, 3}}, {2, 2, 2, 2}, {3, 3, 3, 6}},
      // d(2,1) = d(4,3): the later row wins.
      {"later row", singletons({1, 2, 11, 12}), Rows{{-3, -4}}, {1, 2, 11.5}, {1, 1, 2}},
      // d(3,1) = d(3,2) in the last row: the later column wins.
      {"later column", singletons({1, 11, 6}), Rows{{-2, -3}}, {1, 8.5}, {1, 2}},
  };
  for (const Case& c : cases) {
    for (EngineKind kind : {EngineKind::Gaussian, EngineKind::ZeroInflated,
                            EngineKind::ZeroInflatedOff, EngineKind::Ward}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << engineName(kind));
      if (kind == EngineKind::Ward) {
        EngineRun run = runEngine(kind, c.items, c.items.dim - 1, false);
        ASSERT_EQ(run.clusters.size(), c.wardMeans.size());
        for (std::size_t i = 0; i < c.wardMeans.size(); ++i) {
          EXPECT_EQ(run.clusters[i].mean, c.wardMeans[i]) << i;
          EXPECT_EQ(run.clusters[i].n, c.wardSizes[i]) << i;
        }
        continue;
      }
      if (kind == EngineKind::ZeroInflated && std::string(c.name) == "all equal")
        continue;  // its log-likelihoods do not cancel exactly
      EngineRun run = runEngine(kind, c.items, 1, false);
      EXPECT_EQ(firstRows(run, int(c.rows.size())), c.rows);
      if (std::string(c.name) == "all equal") {
        for (double h : run.height) EXPECT_EQ(bitsOf(h), 0u);
      }
    }
  }
}

TEST(AgglomerationLoop, MergeRowsNameItemsAndEarlierStepsInRsConvention) {
  using Rows = std::vector<std::array<int, 2>>;
  // Items 1 and 3 join first; item 4 then moves to position 3.
  struct Case {
    Items items;
    Rows rows;
  };
  const Case cases[] = {
      // Then the cluster of step 1 (position 1) takes item 2: (-2, 1).
      {blocks({{1, 3}, {11, 13}, {1.5, 3.5}, {31, 33}}), Rows{{-1, -3}, {-2, 1}, {-4, 2}}},
      // Then items 2 and 4 (positions 2 and 3) join, and the last step joins
      // the two clusters, smaller step first.
      {blocks({{1, 3}, {11, 13}, {1.5, 3.5}, {11.7, 13.7}}), Rows{{-1, -3}, {-2, -4}, {1, 2}}},
  };
  for (const Case& c : cases) {
    for (EngineKind kind :
         {EngineKind::Gaussian, EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff}) {
      SCOPED_TRACE(engineName(kind));
      EXPECT_EQ(runEngine(kind, c.items, 1, false).merge, c.rows);
      // After one merge the active positions hold items 1, 2, 4.
      EngineRun one = runEngine(kind, c.items, 3, false);
      EXPECT_EQ(one.labels, (std::vector<int>{1, 2, 4}));
      EXPECT_EQ(one.merge[0], (std::array<int, 2>{-1, -3}));
      EXPECT_EQ(one.merge[1], (std::array<int, 2>{0, 0}));
      EXPECT_EQ(bitsOf(one.height[1]), 0u);
    }
  }
  hclust e(8, 4, 3);
  Items items = blocks({{1, 3}, {11, 13}, {1.5, 3.5}, {31, 33}});
  e.Init(items.x.data(), items.offsets.data());
  e.CAH();
  EXPECT_EQ(std::vector<int>(e.lastStep, e.lastStep + 4), (std::vector<int>{1, -1, 1, -1}));
}

TEST(AgglomerationLoop, NaNIsChosenOnlyAsTheFirstEntryOfTheScan) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<std::array<int, 2>> rows;
    std::vector<bool> nanHeight;
  };
  const Case cases[] = {
      // Item 1 makes d(2,1) NaN: positions 1 and 2 merge at NaN every time,
      // and item 4 moves into position 2 after the first step.
      {"NaN at dist[0][0]", {kNaN, 1, 2, 4}, {{-1, -2}, {-4, 1}, {-3, 2}}, {true, true, true}},
      // Item 3's NaN entries never replace a finite minimum, until only its
      // pair is left.
      {"NaN elsewhere", {1, 2, kNaN, 10}, {{-1, -2}, {-4, 1}, {-3, 2}}, {false, false, true}},
  };
  for (const Case& c : cases) {
    for (EngineKind kind :
         {EngineKind::Gaussian, EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << engineName(kind));
      EngineRun run = runEngine(kind, singletons(c.values), 1, false);
      EXPECT_EQ(run.merge, c.rows);
      for (std::size_t s = 0; s < c.nanHeight.size(); ++s)
        EXPECT_EQ(std::isnan(run.height[s]), c.nanHeight[s]) << s << ": " << run.height[s];
    }
  }
}

TEST(AgglomerationLoop, DoesNothingWhenDimIsAtMostNClusters) {
  std::vector<double> x = {1, 2, 5, 9, 4, 4};
  std::vector<int> offsets = {0, 2, 4, 6};
  for (int nClusters : {3, 4}) {
    SCOPED_TRACE(nClusters);
    hclustZI zeroInflated(6, 3, nClusters, true);
    hclust gaussian(6, 3, nClusters);
    hclustOriginal ward(6, 3, nClusters);
    zeroInflated.Init(x.data(), offsets.data());
    gaussian.Init(x.data(), offsets.data());
    ward.Init(x.data(), offsets.data());
    auto snapshot = [](const hclustOriginal& e) {
      std::vector<double> s;
      for (int i = 0; i < e.dim; ++i) {
        s.push_back(e.clusterMean[i]);
        s.push_back(e.clusterVar[i]);
        s.push_back(e.clusterSize[i]);
        s.push_back(e.newDist[i]);
      }
      for (int r = 0; r + 1 < e.dim; ++r) s.insert(s.end(), e.dist[r], e.dist[r] + r + 1);
      return s;
    };
    auto before = {snapshot(zeroInflated), snapshot(gaussian), snapshot(ward)};
    zeroInflated.CAH();
    gaussian.CAH();
    ward.CAH();
    auto after = {snapshot(zeroInflated), snapshot(gaussian), snapshot(ward)};
    auto b = before.begin();
    for (auto a = after.begin(); a != after.end(); ++a, ++b)
      EXPECT_EQ(firstDifference(b->data(), a->data(), long(a->size())), -1);
    for (hclust* e : {static_cast<hclust*>(&zeroInflated), &gaussian}) {
      for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(bitsOf(e->getHeight()[s]), 0u);
        EXPECT_EQ(bitsOf(e->getMerge()[s][0]), 0u);
        EXPECT_EQ(bitsOf(e->getMerge()[s][1]), 0u);
      }
      EXPECT_EQ(e->labels, (std::vector<int>{1, 2, 3}));
    }
  }
}

TEST(GaussianInit, WritesColumnFiveOfEveryRowThatHasOne) {
  // Slot 5 holds 0 and the later slots 2, 2e and 3: the entries against
  // slot 5 are 2 ln(gap / 2) + 80 = 80, 82 and 80 + 2 ln 1.5.
  struct Case {
    std::vector<double> values;
    std::string expected;
  };
  const double e = std::exp(1.0);
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 0, 2, 2 * e, 3}, "80 82 80.8109 "},
      {{1, 2, 3, 4, 5, 0, 2}, "80 "},
      {{1, 2, 3, 4, 5, 0}, ""},  // rows 0 .. 4 are too short
      {{1, 2}, ""},
  };
  for (const Case& c : cases) {
    Items items = singletons(c.values);
    CapturingConsole console;
    hclust engine(items.nObs(), items.dim, 1);
    engine.setConsole(&console);
    engine.Init(items.x.data(), items.offsets.data());
    EXPECT_EQ(console.text(), c.expected);
    // Six significant digits of the stored values, one space after each.
    std::string fromTable;
    for (int r = 5; r + 1 < items.dim; ++r) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g ", engine.getDist()[r][5]);
      fromTable += buffer;
    }
    EXPECT_EQ(console.text(), fromTable);
  }
  // The other engines' Init writes nothing.
  Items items = singletons({1, 2, 3, 4, 5, 0, 2, 2 * e, 3});
  testConsole().clear();
  runEngine(EngineKind::Ward, items, 1, false);
  runEngine(EngineKind::ZeroInflated, items, 1, false);
  runEngine(EngineKind::ZeroInflatedOff, items, 1, false);
  EXPECT_EQ(testConsole().text(), "");
  runEngine(EngineKind::Gaussian, items, 1, false);
  EXPECT_EQ(testConsole().text(), "80 82 80.8109 ");
}

}  // namespace
