// The criterion and the poolings the cut takes from the core: the tree
// recomputed from its items, the moments of items and groups, and the group
// an item left off the cut joins.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "cutStatistics.h"
#include "driver.h"
#include "hclustZI.h"
#include "reference.h"
#include "statistics.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps NaN, infinite and extreme values and empty items out of the random data: EXPECT_NEAR can
// never hold for a NaN, and the tests here recompute moments from the raw values.
ItemMix finiteMix() {
  ItemMix mix;
  mix.nonFinite = false;
  mix.extremes = false;
  mix.emptyItems = false;
  return mix;
}

// Entry i is item i, so the indices of a merge table or a group vector apply to the result
// unchanged. A resolution of 0 adds no rounding variance, 1 adds 1/12.
std::vector<ClusterMoments> itemsOf(const ItemSums& sums, double resolution) {
  std::vector<ClusterMoments> items;
  const double roundingVariance = resolution > 0.0 ? roundingVarianceOf(resolution) : 0.0;
  for (int i = 0; i < sums.items(); ++i) items.push_back(itemMoments(sums, i, roundingVariance));
  return items;
}

// Takes the merges of a finished clustering, pools the items along them afresh and asks for the
// loss of each step, which must equal the height the engine recorded while merging. Agreement of
// the two routes is what lets heights be recomputed from items alone.
TEST(TreeLosses, GiveBackTheHeightsOfTheTreeTheEngineBuiltBitForBit) {
  std::mt19937_64 rng(23);
  const int dim = 60, perItem = 7;
  for (int round = 0; round < 4; ++round) {
    const Items data = randomItems(rng, dim, perItem, finiteMix());
    const ItemSums sums = itemSumsOfBlocks(data.x.data(), dim, perItem);
    // Eight settings share each round's data and sums, so a mismatch points to the setting named
    // in the trace and not to other data.
    for (bool zi : {true, false})
      for (double resolution : {0.0, 1.0})
        for (Agglomeration loop : {Agglomeration::TableFree, Agglomeration::Table}) {
          SCOPED_TRACE(testing::Message() << "round " << round << " zi " << zi << " resolution "
                                          << resolution << " table " << (loop == Agglomeration::Table));
          ClusteringOptions options = clusteringOptions(zi, round % 2 == 1);
          options.resolution = resolution;
          options.negatives = Negatives::AsZero;
          options.diss = DissForm::None;
          options.agglomeration = loop;
          ClusteringResult result;
          runClustering(data.x.data(), dim, perItem, options, result, &testConsole());
          // Nodes as the merge table names them: item k is -k, step t is t.
          std::vector<int> left, right;
          // A tree of dim items has dim - 1 merges, here 59.
          for (int s = 0; s + 1 < dim; ++s) {
            const int a = result.merge(s, 0), b = result.merge(s, 1);
            // Turns the signed, 1-based names into 0-based nodes, items first and then steps: with
            // dim 60, -1 becomes 0, -60 becomes 59 and step 1 becomes 60.
            left.push_back(a < 0 ? -a - 1 : dim + a - 1);
            right.push_back(b < 0 ? -b - 1 : dim + b - 1);
          }
          // Every item is a member, as the engine clustered them all; a leaf left out would be
          // pooled as an empty cluster and change the losses above it.
          const std::vector<char> all(std::size_t(dim), 1);
          const std::vector<ClusterMoments> nodes =
              poolAlongTree(itemsOf(sums, resolution), all, left, right);
          const std::vector<double> loss = treeLosses(nodes, left, right, dim, zi);
          for (int s = 0; s + 1 < dim; ++s)
            ASSERT_TRUE(sameValue(loss[std::size_t(s)], result.height[s])) << "step " << s;
        }
  }
}

TEST(MergeLoss, IsTheCriterionAsWrittenAndAsDefined) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> count(1, 9);
  std::normal_distribution<double> normal(3.0, 2.0);
  // Only its distance is called, with the criterion passed on each call, so one object serves both
  // values of zi.
  hclustZI written(1, 1, 1, true);
  for (int trial = 0; trial < 400; ++trial) {
    ClusterMoments c[2];
    reference::Stats r[2];
    for (int j = 0; j < 2; ++j) {
      // The draws are 1 to 9, so both counts start from 0. A cluster without non-zero values gets
      // one more zero: nPos 0 and a draw of 1 give nZero 1, which keeps n above 0 for the division
      // in p0.
      const int nPos = count(rng) - 1, nZero = count(rng) - 1 + (nPos == 0);
      const double mean = nPos > 0 ? normal(rng) : 0.0;
      // A single value has no spread, and the absolute value keeps the others from being negative.
      const double var = nPos > 1 ? std::fabs(normal(rng)) : 0.0;
      c[j] = {nZero + nPos, nZero, nPos, mean, var};
      r[j].n = nZero + nPos;
      r[j].nZero = nZero;
      r[j].nPos = nPos;
      r[j].mean = mean;
      r[j].var = var;
      r[j].p0 = double(nZero) / double(nZero + nPos);
    }
    for (bool zi : {true, false}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " zi " << zi);
      const double loss = hclustZI::mergeLoss(c[0], c[1], zi);
      // The engine's unstaged criterion, term for term.
      const double direct = written.distance(
          int(c[0].n), int(c[0].nZero), int(c[0].nPos), c[0].mean, c[0].var, r[0].p0,
          int(c[1].n), int(c[1].nZero), int(c[1].nPos), c[1].mean, c[1].var, r[1].p0, zi);
      EXPECT_TRUE(sameValue(loss, direct)) << loss << " " << direct;
      // The definition, summed in its own order: the same to rounding.
      const double defined = reference::zeroInflatedDistance(r[0], r[1], zi);
      // The tolerance is relative for large losses and absolute near 0: a loss of 1000 may differ
      // by about 1e-6, one of 0 by 1e-9.
      EXPECT_NEAR(loss, defined, 1e-9 * (1.0 + std::fabs(defined)));
    }
  }
}

TEST(ItemMoments, AreThoseTheEngineLoadsWithTheRoundingVariance) {
  // An ordinary item, one of zeros only, one whose non-zero values are all equal, and one of large
  // values close together: their squares, near 1e16, pass the 2^53 up to which doubles hold every
  // integer, while their variance is only 14/9.
  const std::vector<std::vector<double>> values = {
      {0.1, 0.2, 0.3, 0.0}, {0, 0, 0, 0}, {5, 5, 5, 0}, {1e8 + 1, 1e8 + 2, 1e8 + 4, 0}};
  const Items data = blocks(values);
  const ItemSums sums = itemSumsOfBlocks(data.x.data(), 4, 4);
  for (double resolution : {0.0, 1.0, 0.1}) {
    SCOPED_TRACE(resolution);
    hclustZI engine(data.nObs(), data.dim, 1, true);
    // Set before Init, so that the resolution is in place when the data go in.
    engine.setResolution(resolution);
    engine.Init(const_cast<double*>(data.x.data()), const_cast<int*>(data.offsets.data()));
    const std::vector<ClusterMoments> items = itemsOf(sums, resolution);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(items[i].n, 4);
      EXPECT_EQ(items[i].nZero, engine.itemNZero[i]);
      EXPECT_EQ(items[i].nPos, engine.itemNPos[i]);
      EXPECT_TRUE(sameValue(items[i].mean, engine.itemMean[i])) << i;
      EXPECT_TRUE(sameValue(items[i].var, engine.itemVar[i])) << i;
    }
    // Zeros only: no moments, and no rounding variance either.
    EXPECT_EQ(bitsOf(items[1].mean), bitsOf(0.0));
    // Comparing bits also tells 0.0 from -0.0, which == would not.
    EXPECT_EQ(bitsOf(items[1].var), bitsOf(0.0));
  }
  // The rounding variance of a unit grid, by hand: 1 / 12.
  EXPECT_EQ(roundingVarianceOf(1.0), 1.0 / 12.0);
}

TEST(PoolGroups, GivesTheMomentsOfEachGroupsNonZeroValues) {
  std::mt19937_64 rng(8);
  const int dim = 50, perItem = 6, groups = 4;
  const Items data = randomItems(rng, dim, perItem, finiteMix());
  const ItemSums sums = itemSumsOfBlocks(data.x.data(), dim, perItem);
  std::vector<int> group;
  // Every fifth item is in no group (-1). The others get i % 3, since 7 leaves 1 when divided by
  // 3: item 5 gives 35 % 3 = 2.
  for (int i = 0; i < dim; ++i) group.push_back(i % 5 == 4 ? -1 : (i * 7) % 3);  // group 3 empty
  const std::vector<ClusterMoments> pooled = poolGroups(itemsOf(sums, 0.0), group, groups);
  ASSERT_EQ(pooled.size(), std::size_t(groups));
  for (int g = 0; g < groups; ++g) {
    SCOPED_TRACE(g);
    // Two passes over the group's non-zero values, in long double.
    long double sum = 0, squares = 0;
    std::int64_t n = 0, k = 0;
    std::vector<double> nonZero;
    for (int i = 0; i < dim; ++i) {
      if (group[i] != g) continue;
      for (int j = 0; j < perItem; ++j) {
        const double v = data.x[std::size_t(i * perItem + j)];
        ++n;
        if (v != 0.0) nonZero.push_back(v);
      }
    }
    k = std::int64_t(nonZero.size());
    for (double v : nonZero) sum += v;
    const long double mean = k > 0 ? sum / k : 0;
    for (double v : nonZero) squares += (v - mean) * (v - mean);
    // The divisor is k, not k - 1, and an empty group counts as 0 rather than 0 / 0.
    const long double var = k > 0 ? squares / k : 0;
    EXPECT_EQ(pooled[g].n, n);
    EXPECT_EQ(pooled[g].nPos, k);
    EXPECT_EQ(pooled[g].nZero, n - k);
    // The variance's tolerance grows with the squared mean, the size of the terms that cancel in
    // it: mean 3 and variance 2 give a scale of 12.
    const double scale = 1.0 + std::fabs(double(mean)) * std::fabs(double(mean)) + double(var);
    EXPECT_NEAR(pooled[g].mean, double(mean), 1e-12 * (1.0 + std::fabs(double(mean))));
    EXPECT_NEAR(pooled[g].var, double(var), 1e-10 * scale);
  }
  EXPECT_EQ(pooled[3].n, 0);
  // Groups run from 0 to groups - 1, so groups itself is the first number out of range; below, one
  // entry for 50 items is refused too.
  EXPECT_THROW(poolGroups(itemsOf(sums, 0.0), std::vector<int>(dim, groups), groups),
               std::invalid_argument);
  EXPECT_THROW(poolGroups(itemsOf(sums, 0.0), {0}, groups), std::invalid_argument);
}

TEST(ClosestGroup, TakesTheLeastLossTheLowestGroupOnATieAndNeverNaN) {
  // The item: two zeros and the values 1 and 3.
  const ClusterMoments item{4, 2, 2, 2.0, 1.0};
  // The three differ from one another only in their moments, so the counts cannot decide the
  // choice.
  const ClusterMoments near{10, 3, 7, 2.1, 1.2}, far{10, 3, 7, 40.0, 1.2},
      broken{10, 3, 7, kNaN, kNaN};
  for (bool zi : {true, false}) {
    SCOPED_TRACE(zi);
    // The cases below rest on these two premises, so the test stops here if either fails.
    ASSERT_LT(hclustZI::mergeLoss(near, item, zi), hclustZI::mergeLoss(far, item, zi));
    ASSERT_TRUE(std::isnan(hclustZI::mergeLoss(broken, item, zi)));
    struct Case {
      std::vector<ClusterMoments> groups;
      int closest;
    };
    // In {far, near, near} the first near wins, hence 1 and not 2. A leading broken must not stay
    // the best merely because no comparison with NaN is true: {broken, far} gives 1. With no
    // usable loss, or no groups, the answer is -1, which Korvanthel_closestGroups hands to R as
    // NA.
    const Case cases[] = {
        {{far, near}, 1},  {{near, far}, 0},          {{far, near, near}, 1},
        {{near, near}, 0}, {{broken, far, near}, 2},  {{broken, far}, 1},
        {{broken}, -1},    {{}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(closestGroup(c.groups, item, zi), c.closest);
  }
}

}  // namespace
