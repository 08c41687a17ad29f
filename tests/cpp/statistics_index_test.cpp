#include "exactArithmetic.h"  // first: see there

// The statistics index: its lower bound of the criterion over a box of
// statistics against the criterion itself, and the loop it serves against
// the literal rescan and the scan loop, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "criterionBounds.h"
#include "loops/rowTournament.h"
#include "loops/statisticsIndex.h"
#include "engine_runner.h"
#include "hclustZI.h"

namespace {

detail::CriterionPoint pointOf(const ClusterMoments& c) {
  const double n = double(c.n);
  return {n, double(c.nZero) / n, double(c.nPos), c.mean, c.var};
}

// A cluster near `center` at the given scale: counts up to maxCount, a
// share of zeros, moments a little apart. Sometimes equal to the last bit.
ClusterMoments nearbyCluster(std::mt19937_64& rng, const ClusterMoments& center, double spread,
                             int maxCount, bool zi) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  ClusterMoments c;
  c.n = uniformInt(rng, 1, maxCount);
  c.nZero = zi ? uniformInt(rng, 0, int(c.n) - 1) : 0;
  c.nPos = c.n - c.nZero;
  const int shape = uniformInt(rng, 0, 3);
  const double sd = std::sqrt(center.var);
  c.mean = shape == 0 ? center.mean : center.mean + spread * sd * normal(rng);
  c.var = shape == 1 ? center.var : center.var * std::exp(spread * normal(rng));
  if (c.var < detail::kBoundFreeVariance) c.var = detail::kBoundFreeVariance;
  return c;
}

ClusterMoments randomCenter(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ClusterMoments c;
  const int scale = uniformInt(rng, 0, 4);
  const double means[] = {0.0, 1.0, 3.7, 1e6, -250.0};
  const double vars[] = {1.0, 1e-30, 1e-12, 4e4, 0.083};
  c.mean = means[scale] + (unit(rng) - 0.5) * (scale == 3 ? 10.0 : 1.0);
  c.var = vars[uniformInt(rng, 0, 4)] * (0.5 + unit(rng));
  c.n = 1;
  c.nPos = 1;
  return c;
}

// The smallest computed criterion of a and any of `others`, in either
// argument order.
double smallestLoss(const ClusterMoments& a, const std::vector<ClusterMoments>& others, bool zi) {
  double best = std::numeric_limits<double>::infinity();
  for (const ClusterMoments& b : others)
    best = std::min({best, hclustZI::mergeLoss(a, b, zi), hclustZI::mergeLoss(b, a, zi)});
  return best;
}

TEST(CriterionBound, NeverAboveTheCriterionOfAnyClusterInTheBox) {
  // Boxes of a single cluster make the bound as tight as it gets: without
  // its rounding margin it lies above the computed criterion in many of
  // them.
  int tight = 0, trials = 0;
  for (int seed = 0; seed < 60000; ++seed) {
    std::mt19937_64 rng(seed);
    const bool zi = seed % 2 == 0;
    const ClusterMoments center = randomCenter(rng);
    const double spread = std::pow(10.0, -double(uniformInt(rng, 0, 8)));
    const int maxCount = uniformInt(rng, 0, 2) == 0 ? 1 : uniformInt(rng, 1, 2000);
    const ClusterMoments a = nearbyCluster(rng, center, spread, maxCount, zi);
    std::vector<ClusterMoments> others(std::size_t(uniformInt(rng, 1, seed % 3 == 0 ? 1 : 12)));
    for (ClusterMoments& b : others) b = nearbyCluster(rng, center, spread, maxCount, zi);
    if (!detail::boundable(pointOf(a), zi)) continue;
    detail::StatisticsBox box;
    box.setTo(pointOf(others[0]));
    bool allBoundable = true;
    for (const ClusterMoments& b : others) {
      box.include(pointOf(b));
      allBoundable = allBoundable && detail::boundable(pointOf(b), zi);
    }
    if (!allBoundable) continue;
    ++trials;
    const double truth = smallestLoss(a, others, zi);
    const double bound = detail::criterionLowerBound(pointOf(a), box, zi);
    ASSERT_LE(bound, truth) << "seed " << seed << (zi ? " zero-inflated" : " gaussian");
    // Told only to decide about `enough`, the bound still bounds.
    const detail::BoundQuery query(pointOf(a), zi);
    const double enough = truth * (seed % 5 == 0 ? 0.5 : 2.0) - 1.0;
    ASSERT_LE(detail::criterionLowerBound(query, box, enough), truth) << "seed " << seed;
    if (truth - bound < 1e-6 * (1.0 + std::fabs(truth))) ++tight;
  }
  EXPECT_GT(trials, 30000);
  // Most boxes give a bound close to the truth: the bound is not vacuous.
  EXPECT_GT(tight, trials / 10);
}

TEST(CriterionBound, AGuardedVarianceQueriesThroughAStandInThatNeverExceedsItsCriterion) {
  // Items whose non-zero values are all equal have variance 0, which the
  // guard turns into a far better fit than any stand-in's. Where the pooled
  // variance nears the guard (tiny variances in the box, far more values
  // in A than in the box's clusters), the criterion is lower still, down to
  // below 0: such boxes must get no bound.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double tinyVariances[] = {1e-30, 3e-30, 1e-28, 1e-20};
  int bounded = 0, unbounded = 0, pruning = 0;
  for (int seed = 0; seed < 40000; ++seed) {
    std::mt19937_64 rng(77000 + seed);
    const bool zi = seed % 2 == 0;
    ClusterMoments a;
    a.n = uniformInt(rng, 1, uniformInt(rng, 0, 1) == 0 ? 20 : 5000);
    a.nZero = zi ? uniformInt(rng, 0, int(a.n) - 1) : 0;
    a.nPos = a.n - a.nZero;
    a.mean = uniformInt(rng, 0, 1) == 0 ? 1.0 : 3.0 + unit(rng);
    a.var = uniformInt(rng, 0, 2) == 0 ? 1e-40 * unit(rng) : 0.0;
    ASSERT_FALSE(detail::boundable(pointOf(a), zi));
    ASSERT_TRUE(detail::queryable(pointOf(a), zi ? detail::BoundCriterion::ZeroInflated
                                                 : detail::BoundCriterion::Gaussian));
    const int maxCount = uniformInt(rng, 0, 1) == 0 ? 3 : 3000;
    std::vector<ClusterMoments> others(std::size_t(uniformInt(rng, 1, 6)));
    detail::StatisticsBox box;
    for (std::size_t i = 0; i < others.size(); ++i) {
      ClusterMoments& b = others[i];
      b.n = uniformInt(rng, 1, maxCount);
      b.nZero = zi ? uniformInt(rng, 0, int(b.n) - 1) : 0;
      b.nPos = b.n - b.nZero;
      const int shape = uniformInt(rng, 0, 2);
      b.mean = shape == 0 ? a.mean : a.mean + std::pow(10.0, -double(uniformInt(rng, 1, 16)));
      b.var = shape == 1 ? tinyVariances[uniformInt(rng, 0, 3)] * (1.0 + unit(rng))
                         : std::pow(10.0, -double(uniformInt(rng, 0, 12)));
      if (i == 0) box.setTo(pointOf(b));
      box.include(pointOf(b));
    }
    const double truth = smallestLoss(a, others, zi);
    const double bound = detail::criterionLowerBound(pointOf(a), box, zi);
    if (std::isnan(bound)) {
      ++unbounded;
      continue;
    }
    ++bounded;
    ASSERT_LE(bound, truth) << "seed " << seed << (zi ? " zero-inflated" : " gaussian");
    const detail::BoundQuery query(pointOf(a), zi);
    ASSERT_LE(detail::criterionLowerBound(query, box, truth * 0.5 - 1.0), truth) << "seed " << seed;
    if (bound > 1.0) ++pruning;
  }
  // Both kinds of box occur, and the bounds prune.
  EXPECT_GT(bounded, 10000);
  EXPECT_GT(unbounded, 1000);
  EXPECT_GT(pruning, bounded / 4);
}

TEST(CriterionBound, WardsNeverAboveTheCriterionOfAnyClusterInTheBox) {
  // Ward's criterion is a difference of sums of squares that cancel but
  // for the squared mean difference: the margin must cover them.
  hclustOriginal ward(1, 1, 1, WithoutTable{});
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  int tight = 0, trials = 0;
  for (int seed = 0; seed < 40000; ++seed) {
    std::mt19937_64 rng(seed);
    const double centres[] = {0.0, 1.0, 3.7, 1e6, -250.0};
    const double centre = centres[uniformInt(rng, 0, 4)];
    const double spread = std::pow(10.0, -double(uniformInt(rng, 0, 9)));
    const double variances[] = {0.0, 1e-30, 1.0, 4e4, -1e-17};
    const int maxCount = uniformInt(rng, 0, 2) == 0 ? 1 : uniformInt(rng, 1, 2000);
    auto cluster = [&]() {
      const double mean = uniformInt(rng, 0, 3) == 0 ? centre : centre + spread * normal(rng);
      const double var = variances[uniformInt(rng, 0, 4)] * (uniformInt(rng, 0, 1) ? 1.0 : unit(rng));
      return detail::CriterionPoint{double(uniformInt(rng, 1, maxCount)), 0.0, 0.0, mean, var};
    };
    detail::CriterionPoint a = cluster();
    a.k = a.n;
    std::vector<detail::CriterionPoint> others(std::size_t(uniformInt(rng, 1, seed % 3 == 0 ? 1 : 12)));
    detail::StatisticsBox box;
    double truth = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < others.size(); ++i) {
      detail::CriterionPoint& b = others[i];
      b = cluster();
      b.k = b.n;
      if (i == 0) box.setTo(b);
      box.include(b);
      truth = std::min({truth, ward.distance(a.n, a.mean, a.var, b.n, b.mean, b.var),
                        ward.distance(b.n, b.mean, b.var, a.n, a.mean, a.var)});
    }
    ASSERT_TRUE(detail::boundable(a, detail::BoundCriterion::Ward));
    ++trials;
    const double bound = detail::criterionLowerBound(a, box, detail::BoundCriterion::Ward);
    ASSERT_LE(bound, truth) << "seed " << seed;
    if (truth - bound < 1e-6 * (1.0 + std::fabs(truth))) ++tight;
  }
  EXPECT_GT(tight, trials / 10);
}

TEST(CriterionBound, KeepsApartWhatItCannotBound) {
  const struct {
    detail::CriterionPoint point;
    bool zi;
    bool expected;
  } cases[] = {
      {{4, 0.25, 3, 1.0, 0.5}, true, true},
      {{4, 0.25, 3, 1.0, 0.5}, false, true},
      {{4, 1.0, 0, 0.0, 0.0}, true, false},         // zeros only
      {{4, 0.0, 4, 1.0, 0.0}, false, false},        // guarded variance
      {{4, 0.0, 4, 1.0, -1e-17}, false, false},     // negative one-pass variance
      {{0, 0.0, 0, 0.0, 0.0}, false, false},        // empty item
      {{4, 0.0, 4, std::nan(""), 1.0}, false, false},
      {{4, 0.0, 4, 1.0, INFINITY}, false, false},
      {{4, 0.0, 4, 1e120, 1.0}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::boundable(c.point, c.zi), c.expected)
        << c.point.n << " " << c.point.p << " " << c.point.var;
  // Ward's criterion takes no logarithm: only what is out of range is apart.
  const struct {
    detail::CriterionPoint point;
    bool expected;
  } wardCases[] = {
      {{4, 0.0, 4, 1.0, 0.0}, true},
      {{4, 0.0, 4, 1.0, -1e-17}, true},
      {{0, 0.0, 0, 0.0, 0.0}, false},
      {{4, 0.0, 4, std::nan(""), 1.0}, false},
      {{4, 0.0, 4, 1.0, INFINITY}, false},
      {{4, 0.0, 4, 1e120, 1.0}, false},
  };
  for (const auto& c : wardCases)
    EXPECT_EQ(detail::boundable(c.point, detail::BoundCriterion::Ward), c.expected)
        << c.point.n << " " << c.point.mean << " " << c.point.var;
}

// Takes every leaf of a query and the bound the index gave it; prunes
// nothing.
struct LeafRecorder {
  const std::vector<ClusterMoments>& clusters;
  ClusterMoments a;
  bool zi;
  double fixedEnough;
  std::vector<int> visits;
  int largestLeaf = 0;
  int copiesLeaves = 0;
  double lastBound = -std::numeric_limits<double>::infinity();
  std::int64_t bounds = 0;

  double enough() const { return fixedEnough; }
  bool prunes(double bound, int) {
    lastBound = bound;
    return false;
  }
  void leaf(const int* slots, int count, bool copies) {
    largestLeaf = std::max(largestLeaf, count);
    if (copies) {
      ++copiesLeaves;
      for (int i = 1; i < count; ++i) {
        const detail::CriterionPoint x = pointOf(clusters[std::size_t(slots[0])]);
        const detail::CriterionPoint y = pointOf(clusters[std::size_t(slots[i])]);
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "slots " << slots[0] << ", " << slots[i];
      }
    }
    for (int i = 0; i < count; ++i) {
      ++visits[std::size_t(slots[i])];
      const ClusterMoments& b = clusters[std::size_t(slots[i])];
      const double loss = std::min(hclustZI::mergeLoss(a, b, zi), hclustZI::mergeLoss(b, a, zi));
      ASSERT_LE(lastBound, loss) << "slot " << slots[i];
    }
  }
};

ClusterMoments boundableNear(std::mt19937_64& rng, const ClusterMoments& center, double spread,
                             bool zi) {
  for (;;) {
    const ClusterMoments c = nearbyCluster(rng, center, spread, 40, zi);
    if (detail::boundable(pointOf(c), zi)) return c;
  }
}

// A tree built over `clusters`, then grown by `inserts` clusters from
// next(), one random slot removed before every `removeEvery`th insertion;
// live[s] tells whether slot s is still in it.
template <class Next>
detail::StatisticsIndex grownTree(std::mt19937_64& rng, bool zi,
                                  std::vector<ClusterMoments>& clusters, int inserts,
                                  int removeEvery, Next next, std::vector<char>& live) {
  std::vector<int> slots(clusters.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = int(i);
  const auto pointAt = [&](int s) { return pointOf(clusters[std::size_t(s)]); };
  detail::StatisticsIndex tree(zi ? detail::BoundCriterion::ZeroInflated
                                  : detail::BoundCriterion::Gaussian);
  const auto argumentKey = [](int s) { return -s; };
  tree.build(int(clusters.size()), slots, pointAt, argumentKey);
  live.assign(clusters.size(), 1);
  for (int i = 0; i < inserts; ++i) {
    const int slot = int(clusters.size());
    clusters.push_back(next());
    live.push_back(1);
    tree.insert(slot, pointOf(clusters.back()), pointAt, argumentKey(slot));
    if (i % removeEvery == 0) {
      const int gone = uniformInt(rng, 0, slot);
      if (live[std::size_t(gone)]) tree.remove(gone);
      live[std::size_t(gone)] = 0;
    }
  }
  return tree;
}

TEST(StatisticsIndex, LeavesGrownByInsertionsSplitAndKeepEveryPointFoundAndBounded) {
  // Hundreds of clusters inserted near one point of a small tree would all
  // land in one leaf; split, the leaves stay small, and a query that prunes
  // nothing still meets every point once, each at or above its leaf's bound.
  for (int seed = 0; seed < 40; ++seed) {
    std::mt19937_64 rng(12000 + seed);
    const bool zi = seed % 2 == 0;
    ClusterMoments center = randomCenter(rng);
    if (center.var < 1e-20) center.var = 1.0;
    std::vector<ClusterMoments> clusters;
    for (int i = 0; i < 64; ++i) clusters.push_back(boundableNear(rng, center, 1.0, zi));
    const ClusterMoments hot = clusters[0];
    std::vector<char> live;
    const detail::StatisticsIndex tree = grownTree(
        rng, zi, clusters, 600, 5, [&]() { return boundableNear(rng, hot, 1e-3, zi); }, live);
    int alive = 0;
    for (char l : live) alive += l;
    ASSERT_TRUE(tree.apart().empty());
    ASSERT_EQ(tree.treePoints(), alive);
    for (int q = 0; q < 6; ++q) {
      const ClusterMoments a = boundableNear(rng, q % 2 == 0 ? hot : center, q < 3 ? 1e-3 : 1.0, zi);
      LeafRecorder recorder{clusters, a, zi,
                            q % 3 == 0 ? std::numeric_limits<double>::infinity() : 0.1,
                            std::vector<int>(clusters.size(), 0)};
      tree.nearest(pointOf(a), std::numeric_limits<int>::max(), recorder);
      if (HasFatalFailure()) return;
      for (std::size_t s = 0; s < clusters.size(); ++s)
        ASSERT_EQ(recorder.visits[s], int(live[s])) << "seed " << seed << ", slot " << s;
      EXPECT_LT(recorder.largestLeaf, 40) << "seed " << seed;
    }
  }
}

TEST(StatisticsIndex, CopiesKeepALeafOfTheirOwnThatHoldsNothingElse) {
  // A few clusters in hundreds of copies, built and inserted, among
  // clusters that differ from them in one statistic only: every leaf that
  // says it holds copies holds nothing else, the copies' leaves are not
  // split, and every point is still met once.
  for (int seed = 0; seed < 20; ++seed) {
    std::mt19937_64 rng(13000 + seed);
    const bool zi = seed % 2 == 0;
    ClusterMoments center = randomCenter(rng);
    if (center.var < 1e-20) center.var = 1.0;
    std::vector<ClusterMoments> originals;
    for (int i = 0; i < 3; ++i) originals.push_back(boundableNear(rng, center, 1.0, zi));
    const auto nextCluster = [&]() {
      ClusterMoments c = originals[std::size_t(uniformInt(rng, 0, 2))];
      switch (uniformInt(rng, 0, 5)) {
        case 0: c.mean = std::nextafter(c.mean, 1e300); break;
        case 1: c.var = std::nextafter(c.var, 1e300); break;
        case 2: if (zi && c.nPos > 1) { --c.nPos; ++c.nZero; } break;
        default: break;
      }
      return c;
    };
    std::vector<ClusterMoments> clusters;
    for (int i = 0; i < 400; ++i) clusters.push_back(nextCluster());
    std::vector<char> live;
    const detail::StatisticsIndex tree = grownTree(rng, zi, clusters, 400, 3, nextCluster, live);
    LeafRecorder recorder{clusters, originals[0], zi, std::numeric_limits<double>::infinity(),
                          std::vector<int>(clusters.size(), 0)};
    tree.nearest(pointOf(originals[0]), std::numeric_limits<int>::max(), recorder);
    if (HasFatalFailure()) return;
    for (std::size_t s = 0; s < clusters.size(); ++s)
      ASSERT_EQ(recorder.visits[s], int(live[s])) << "seed " << seed << ", slot " << s;
    EXPECT_GT(recorder.copiesLeaves, 0) << "seed " << seed;
    // Half the clusters are copies of three: their leaves grow past a split.
    EXPECT_GT(recorder.largestLeaf, detail::StatisticsIndex::kSplitPoints) << "seed " << seed;
  }
}

const EngineKind kIndexedEngines[] = {EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff,
                                      EngineKind::Ward};

TEST(StatisticsIndex, SameMergesAsTheLiteralRescanForEveryThreadCount) {
  IndexedWork work;
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(7000 + seed);
    const int dim = seed % 3 == 0 ? uniformInt(rng, 2, 12) : uniformInt(rng, 2, 120);
    Items items = loopItems(rng, seed % 5, dim);
    const int nClusters = seed % 7 == 0 ? uniformInt(rng, 1, dim + 1) : 1;
    for (EngineKind kind : kIndexedEngines) {
      // Ward runs record no merges: their partitions at some k tell them.
      const bool ward = kind == EngineKind::Ward;
      const int k = ward ? uniformInt(rng, 1, dim) : nClusters;
      EngineRun literal = runEngine(kind, items, k, true);
      for (int threads : {1, 2, 3, 8}) {
        EngineRun indexed = runEngineIndexed(kind, items, k, threads, &work);
        ASSERT_EQ(compareRuns(literal, indexed, !ward, false), "")
            << engineName(kind) << ", seed " << seed << ", dim " << dim << ", " << threads
            << " threads";
      }
      // Handing over to the scan, wherever the measure decides it.
      EngineRun handed = runEngineIndexed(kind, items, k, 2, &work, true);
      ASSERT_EQ(compareRuns(literal, handed, !ward, false), "")
          << engineName(kind) << ", seed " << seed << ", dim " << dim << ", may scan";
    }
  }
  // The inputs reach the rows filled again and the clusters kept apart.
  EXPECT_GT(work.refilledRows, 0);
}

TEST(StatisticsIndex, SameMergesAsTheScanLoopOnLargerInputsAndRebuilds) {
  // Sizes at which boxes prune, rows run out, the index is rebuilt several
  // times and the column lists are compacted.
  IndexedWork work, counts;
  for (int seed = 0; seed < 20; ++seed) {
    std::mt19937_64 rng(9000 + seed);
    const int dim = uniformInt(rng, 300, seed % 4 == 0 ? 3000 : 900);
    Items items = loopItems(rng, seed % 5, dim);
    for (EngineKind kind : kIndexedEngines) {
      const bool ward = kind == EngineKind::Ward;
      const int k = ward ? uniformInt(rng, 1, 40) : 1;
      EngineRun scan = runEngineWithoutTable(kind, items, k, 2);
      for (int threads : {1, 3}) {
        EngineRun indexed = runEngineIndexed(kind, items, k, threads,
                                             ward ? nullptr : seed % 5 == 4 ? &counts : &work);
        ASSERT_EQ(compareRuns(scan, indexed, !ward, false), "")
            << engineName(kind) << ", seed " << seed << ", dim " << dim << ", " << threads
            << " threads";
      }
      EngineRun handed = runEngineIndexed(kind, items, k, 2, ward ? nullptr : &work, true);
      ASSERT_EQ(compareRuns(scan, handed, !ward, false), "")
          << engineName(kind) << ", seed " << seed << ", dim " << dim << ", may scan";
    }
  }
  EXPECT_GT(work.rebuilds + counts.rebuilds, 20);
  EXPECT_GT(work.refilledRows, 0);
  // Some inputs hand over to the scan, and on counts the index spares most
  // of the criteria a scan computes.
  EXPECT_GT(work.handedToScan, 0);
  EXPECT_EQ(counts.handedToScan, 0);
  EXPECT_LT(counts.evaluations, counts.scanEvaluations / 4);
}

TEST(StatisticsIndex, EveryRowStaysTrueForTheClustersItAccountsFor) {
  // No row is offered the entries of clusters newer than its last fill:
  // each must stay true for the clusters present then, whether filled by a
  // query of its own or together with its copies, through merges, moves
  // and rebuilds. Copies in hundreds reach the shared fills.
  for (int seed = 0; seed < 24; ++seed) {
    std::mt19937_64 rng(9800 + seed);
    const int dim = uniformInt(rng, 60, 360);
    Items items = loopItems(rng, seed % 5, dim);
    for (EngineKind kind : kIndexedEngines) {
      const int k = kind == EngineKind::Ward ? uniformInt(rng, 1, 20) : 1;
      IndexedWork work;
      runEngineIndexed(kind, items, k, 1 + seed % 2, &work, false, true);
      ASSERT_EQ(work.rowFault, "") << engineName(kind) << ", seed " << seed << ", dim " << dim;
    }
  }
}

// Small counts: many copies of few items, whose merged clusters keep the
// items' shape, so that groups of copies of different statistics meet at
// the same entry and join (on the larger inputs). Rows checked at every
// merge on the smaller inputs, merges against the scan on all.
void expectGroupsOfOneShapeJoinAndStayTrue(EngineKind kind) {
  IndexedWork checked, compared;
  for (int seed = 0; seed < 6; ++seed) {
    std::mt19937_64 rng(9900 + seed);
    const bool large = seed >= 3;
    const int dim = large ? uniformInt(rng, 2000, 3000) : uniformInt(rng, 300, 450);
    const int perItem = large ? uniformInt(rng, 2, 3) : 2;
    const int top = 3;
    std::vector<std::vector<double>> values(std::size_t(dim),
                                            std::vector<double>(std::size_t(perItem), 0.0));
    for (auto& item : values)
      for (double& v : item) v = double(uniformInt(rng, 0, top));
    const Items items = blocks(values);
    EngineRun scan = runEngineWithoutTable(kind, items, 1, 2);
    EngineRun indexed = runEngineIndexed(kind, items, 1, 1 + seed % 2,
                                         large ? &compared : &checked, false, !large);
    EXPECT_EQ(compareRuns(scan, indexed, true, false), "")
        << engineName(kind) << ", seed " << seed << ", dim " << dim;
  }
  EXPECT_EQ(checked.rowFault, "");
  EXPECT_GT(compared.groupsJoined, 0);
}

TEST(StatisticsIndex, GroupsOfCopiesOfOneShapeJoinAndStayTrue) {
  expectGroupsOfOneShapeJoinAndStayTrue(EngineKind::ZeroInflated);
}

// The Gaussian criterion as the package runs it: the zero-inflated engine
// with zi clear, which the index serves (the plain Gaussian engine rounds
// its criterion differently and is not what the index is compared with).
TEST(StatisticsIndex, GroupsOfCopiesOfOneShapeJoinAndStayTrueGaussian) {
  expectGroupsOfOneShapeJoinAndStayTrue(EngineKind::ZeroInflatedOff);
}

TEST(RowTournament, TellsTheScansBestPairThroughUpdatesOnAnyNumberOfRows) {
  // The best pair by the scan's rule, row by row: the smaller value, then
  // the later row of the pair, then the later column.
  auto scanBest = [](const HugePageVector<detail::RowMinimum>& rows) {
    detail::ClosestPair best{0.0, -1, -1};
    for (int s = 0; s < int(rows.size()); ++s) {
      const detail::RowMinimum& m = rows[std::size_t(s)];
      if (m.column < 0) continue;
      const int high = std::max(s, m.column), low = std::min(s, m.column);
      if (best.b < 0 || m.value < best.height ||
          (m.value == best.height && (high > best.b || (high == best.b && low > best.a))))
        best = {m.value, low, high};
    }
    return best;
  };
  for (int dim : {1, 2, 3, 5, 17, 64, 100, 1000}) {
    std::mt19937_64 rng(4400 + dim);
    HugePageVector<detail::RowMinimum> rows(static_cast<std::size_t>(dim));
    auto randomMinimum = [&](int s) -> detail::RowMinimum {
      if (s == 0 || uniformInt(rng, 0, 9) == 0) return {std::nan(""), -1};
      int column = uniformInt(rng, 0, dim - 1);
      if (column == s) column = (s + 1) % dim;
      return {double(uniformInt(rng, 0, 4)), column};  // values tie often
    };
    for (int s = 0; s < dim; ++s) rows[std::size_t(s)] = randomMinimum(s);
    detail::RowTournament tournament;
    tournament.build(rows);
    for (int step = 0; step < 3 * dim + 5; ++step) {
      const detail::ClosestPair expected = scanBest(rows), told = tournament.best();
      ASSERT_EQ(told.b, expected.b) << "dim " << dim << ", step " << step;
      if (expected.b >= 0) {
        ASSERT_EQ(told.a, expected.a) << "dim " << dim << ", step " << step;
        ASSERT_EQ(told.height, expected.height) << "dim " << dim << ", step " << step;
      }
      const int s = uniformInt(rng, 0, dim - 1);
      rows[std::size_t(s)] = randomMinimum(s);
      tournament.update(s, rows[std::size_t(s)]);
    }
  }
}

TEST(StatisticsIndex, WardsCriterionPrunesOnContinuousValues) {
  // Ward's criterion of copies (or of clusters of one mean) is rounding
  // noise about 0, which no bound can tell apart; where the means differ,
  // the index meets few clusters per query. The copies' inputs are the
  // tests above.
  IndexedWork work;
  for (int seed = 0; seed < 4; ++seed) {
    std::mt19937_64 rng(9500 + seed);
    std::normal_distribution<double> normal(0.0, seed % 2 == 0 ? 1.0 : 1e3);
    const int perItem = uniformInt(rng, 1, 8);
    std::vector<std::vector<double>> values(2500, std::vector<double>(std::size_t(perItem)));
    for (std::vector<double>& item : values)
      for (double& v : item) v = normal(rng);
    const Items items = blocks(values);
    const int k = uniformInt(rng, 1, 30);
    EngineRun scan = runEngineWithoutTable(EngineKind::Ward, items, k, 2);
    EngineRun indexed = runEngineIndexed(EngineKind::Ward, items, k, 2, &work);
    ASSERT_EQ(compareRuns(scan, indexed, false, false), "") << "seed " << seed << ", k " << k;
  }
  EXPECT_LT(work.evaluations, work.scanEvaluations / 4);
}

}  // namespace
