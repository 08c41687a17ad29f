// Independent paths that must agree bit for bit: each engine's default
// agglomeration against its literal full rescan and against the reference
// written from the definitions, and the table Init fills against the public
// distance functions.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include "engine_runner.h"

namespace {

// Seeded random items drive four tests, and each seed rebuilds the same items in whichever test
// uses it. Three tests run every engine kind twice, by different routes, and require compareRuns
// to return an empty string. The fourth stops after Init and checks the table of pair distances
// together with the per-item statistics it was computed from. A failed assertion prints the seed,
// which is enough to rebuild the input.
const EngineKind kAllEngines[] = {EngineKind::Ward, EngineKind::Gaussian,
                                  EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff};

struct Scenario {
  Items items;
  int nClusters = 1;
};

// Inputs of every awkward kind, with many exact ties.
Scenario scenario(int seed) {
  std::mt19937_64 rng(seed);
  Scenario s;
  // Parity sets the size and the remainder by 5 sets the kind; as 2 and 5 share no factor, every
  // kind occurs in both size ranges. Seeds 3 and 8 both copy patterns, the first with 2 to 12
  // items, the second with 2 to 80.
  int dim = seed % 2 ? uniformInt(rng, 2, 12) : uniformInt(rng, 2, 80);
  switch (seed % 5) {
    case 0:
      s.items = randomItems(rng, dim, uniformInt(rng, 0, 8));
      break;
    case 1:
    case 2:
      s.items = randomItems(rng, dim, -8);
      break;
    case 3: {
      // Every item one of a few patterns: ties at every step.
      Items patterns = randomItems(rng, uniformInt(rng, 1, 3), 3);
      s.items.dim = dim;
      // Offsets hold one entry more than there are items: item i occupies x from offsets[i] up to,
      // but not including, offsets[i + 1]. The leading 0 starts item 0.
      s.items.offsets.push_back(0);
      for (int i = 0; i < dim; ++i) {
        int p = uniformInt(rng, 0, patterns.dim - 1);
        // With pattern offsets {0, 3, 6}, p = 1 appends x[3] to x[5]. If only one pattern was
        // drawn, all items are identical.
        s.items.x.insert(s.items.x.end(), patterns.x.begin() + patterns.offsets[p],
                         patterns.x.begin() + patterns.offsets[p + 1]);
        s.items.offsets.push_back(int(s.items.x.size()));
      }
      break;
    }
    default:
      s.items = randomItems(rng, dim, uniformInt(rng, 1, 3));
      break;
  }
  // The upper bound is dim + 1, so a run may be asked for as many clusters as items, or one more.
  // Drawn last, it leaves the items of the seed unchanged.
  if (seed % 7 == 0) s.nClusters = uniformInt(rng, 1, dim + 1);
  return s;
}

TEST(Equivalence, EveryThreadCountChoosesTheSamePairsAsTheLiteralRescan) {
  // Blocks of a few slots each, so that the threads' work is split and
  // recombined at almost every merge, ties and NaN included.
  for (int seed = 0; seed < 300; ++seed) {
    Scenario s = scenario(seed);
    for (EngineKind kind : kAllEngines) {
      // The rescan does not depend on the thread count, so one run serves as the yardstick for all
      // three.
      EngineRun literal = runEngine(kind, s.items, s.nClusters, true);
      for (int threads : {2, 3, 5}) {
        EngineRun parallel = runEngine(kind, s.items, s.nClusters, false, false, threads);
        // ASSERT leaves the whole test at the first disagreement, so later seeds go untried.
        ASSERT_EQ(compareRuns(literal, parallel, kind != EngineKind::Ward), "")
            << engineName(kind) << ", seed " << seed << ", dim " << s.items.dim << ", "
            << threads << " threads";
      }
    }
  }
}

TEST(Equivalence, DefaultSearchChoosesTheSamePairsAsTheLiteralRescan) {
  for (int seed = 0; seed < 500; ++seed) {
    Scenario s = scenario(seed);
    for (EngineKind kind : kAllEngines) {
      EngineRun literal = runEngine(kind, s.items, s.nClusters, true);
      EngineRun fast = runEngine(kind, s.items, s.nClusters, false);
      ASSERT_EQ(compareRuns(literal, fast, kind != EngineKind::Ward), "")
          << engineName(kind) << ", seed " << seed << ", dim " << s.items.dim;
    }
  }
}

TEST(Equivalence, EnginesAgreeWithTheReferenceClustering) {
  for (int seed = 0; seed < 250; ++seed) {
    Scenario s = scenario(seed);
    for (EngineKind kind : kAllEngines) {
      // These seeds also occur in the rescan test above, which ties all three routes together on
      // the same inputs.
      EngineRun expected = referenceRun(kind, s.items, s.nClusters);
      EngineRun fast = runEngine(kind, s.items, s.nClusters, false);
      ASSERT_EQ(compareRuns(expected, fast, kind != EngineKind::Ward), "")
          << engineName(kind) << ", seed " << seed << ", dim " << s.items.dim;
    }
  }
}

// Row r belongs to item r + 1 and has columns 0 to r, so each pair is stored once and the diagonal
// not at all: 4 items give 1 + 2 + 3 = 6 entries. The later item is passed first, an order to keep
// because rounding may depend on it. A failed ASSERT leaves only this helper, and the caller
// carries on.
template <class Engine, class Distance>
void expectTableIsDistanceOfItems(Engine& e, Distance distance, int seed) {
  for (int r = 0; r + 1 < e.dim; ++r)
    for (int c = 0; c <= r; ++c)
      ASSERT_TRUE(sameValue(e.dist[r][c], distance(r + 1, c)))
          << "seed " << seed << " [" << r << "][" << c << "]: " << e.dist[r][c];
}

void expectStats(const reference::Stats& s, int n, double mean, double var, int seed, int i) {
  EXPECT_EQ(s.n, n);
  EXPECT_TRUE(sameValue(s.mean, mean)) << "seed " << seed << " item " << i;
  EXPECT_TRUE(sameValue(s.var, var)) << "seed " << seed << " item " << i;
}

TEST(Equivalence, InitTableIsThePublicDistanceOfTheItemStatistics) {
  for (int seed = 0; seed < 150; ++seed) {
    Scenario s = scenario(seed);
    Items& items = s.items;
    std::vector<reference::Stats> plain = reference::plainStatistics(items);
    std::vector<reference::Stats> zeroInflated = reference::zeroInflatedStatistics(items);

    // The scenario's nClusters is not used here, since nothing is merged.
    hclustOriginal ward(items.nObs(), items.dim, 1);
    ward.Init(items.x.data(), items.offsets.data());
    expectTableIsDistanceOfItems(
        ward,
        [&ward](int p, int q) {
          return ward.distance(ward.itemSize[p], ward.itemMean[p], ward.itemVar[p],
                               ward.itemSize[q], ward.itemMean[q], ward.itemVar[q]);
        },
        seed);

    hclust gaussian(items.nObs(), items.dim, 1);
    gaussian.Init(items.x.data(), items.offsets.data());
    expectTableIsDistanceOfItems(
        gaussian,
        [&gaussian](int p, int q) {
          return gaussian.distance(gaussian.itemSize[p], gaussian.itemMean[p],
                                   gaussian.itemVar[p], gaussian.itemSize[q],
                                   gaussian.itemMean[q], gaussian.itemVar[q]);
        },
        seed);

    // The table check takes its inputs from the engine's own statistics, so a wrong mean would
    // pass it on both sides. Comparing with the reference closes that gap.
    for (int i = 0; i < items.dim; ++i) {
      expectStats(plain[i], ward.itemSize[i], ward.itemMean[i], ward.itemVar[i], seed, i);
      expectStats(plain[i], gaussian.itemSize[i], gaussian.itemMean[i], gaussian.itemVar[i],
                  seed, i);
    }

    // Both settings are held to the same reference statistics: the flag may change the distances,
    // but not the item statistics.
    for (bool zi : {true, false}) {
      hclustZI e(items.nObs(), items.dim, 1, zi);
      e.Init(items.x.data(), items.offsets.data());
      expectTableIsDistanceOfItems(
          e,
          [&e, zi](int p, int q) {
            // The flag passed here must match the one given to the constructor, or the table would
            // be compared with the other criterion.
            return e.distance(e.itemSize[p], e.itemNZero[p], e.itemNPos[p], e.itemMean[p],
                              e.itemVar[p], e.itemP0[p], e.itemSize[q], e.itemNZero[q],
                              e.itemNPos[q], e.itemMean[q], e.itemVar[q], e.itemP0[q], zi);
          },
          seed);
      for (int i = 0; i < items.dim; ++i) {
        expectStats(zeroInflated[i], e.itemSize[i], e.itemMean[i], e.itemVar[i], seed, i);
        EXPECT_EQ(zeroInflated[i].nZero, e.itemNZero[i]);
        EXPECT_EQ(zeroInflated[i].nPos, e.itemNPos[i]);
        EXPECT_TRUE(sameValue(zeroInflated[i].p0, e.itemP0[i]));
      }
    }
  }
}

}  // namespace
