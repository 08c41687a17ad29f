// The table-free loop against the literal rescan and the table loop: the
// same merges, heights and final clusters bit for bit, for every engine and
// thread count, on inputs with ties, NaN-producing items and slot moves.
#include <gtest/gtest.h>

#include <random>

#include "engine_runner.h"
#include "tableFreeLoop.h"

namespace {

const EngineKind kAllEngines[] = {EngineKind::Ward, EngineKind::Gaussian,
                                  EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff};
const int kThreadCounts[] = {1, 2, 3, 8};

// Items of a few kinds: the shared random mixture (NaN, infinities, zeros,
// empty items, extremes), small integers with many exact ties, and copies
// of a few patterns (ties at every step).
Items tableFreeItems(std::mt19937_64& rng, int kind, int dim) {
  switch (kind) {
    case 0:
      return randomItems(rng, dim, uniformInt(rng, 0, 8));
    case 1:
      return randomItems(rng, dim, -8);
    case 2: {
      Items items;
      items.dim = dim;
      items.offsets.push_back(0);
      const int perItem = uniformInt(rng, 1, 6);
      for (int i = 0; i < dim * perItem; ++i) items.x.push_back(double(uniformInt(rng, 0, 3)));
      for (int i = 1; i <= dim; ++i) items.offsets.push_back(i * perItem);
      return items;
    }
    default: {
      Items patterns = randomItems(rng, uniformInt(rng, 1, 4), 3);
      Items items;
      items.dim = dim;
      items.offsets.push_back(0);
      for (int i = 0; i < dim; ++i) {
        const int p = uniformInt(rng, 0, patterns.dim - 1);
        items.x.insert(items.x.end(), patterns.x.begin() + patterns.offsets[p],
                       patterns.x.begin() + patterns.offsets[p + 1]);
        items.offsets.push_back(int(items.x.size()));
      }
      return items;
    }
  }
}

TEST(TableFree, SameMergesAsTheLiteralRescanForEveryThreadCount) {
  TableFreeWork work;
  for (int seed = 0; seed < 240; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = seed % 3 == 0 ? uniformInt(rng, 2, 12) : uniformInt(rng, 2, 90);
    Items items = tableFreeItems(rng, seed % 4, dim);
    const int nClusters = seed % 7 == 0 ? uniformInt(rng, 1, dim + 1) : 1;
    for (EngineKind kind : kAllEngines) {
      EngineRun literal = runEngine(kind, items, nClusters, true);
      for (int threads : kThreadCounts) {
        EngineRun tableFree = runEngineWithoutTable(kind, items, nClusters, threads, &work);
        ASSERT_EQ(compareRuns(literal, tableFree, kind != EngineKind::Ward, false), "")
            << engineName(kind) << ", seed " << seed << ", dim " << dim << ", " << threads
            << " threads";
      }
    }
  }
  // The inputs reach the recomputations, not only the cached candidates.
  EXPECT_GT(work.rescannedRows, 0);
  EXPECT_GT(work.extraEvaluations, work.rescannedRows);
}

TEST(TableFree, SameMergesAsTheTableLoopOnLongerRows) {
  // Rows much longer than the cache: its bound, the moved cluster's column
  // and the rescans all decide merges.
  TableFreeWork work;
  for (int seed = 0; seed < 16; ++seed) {
    std::mt19937_64 rng(1000 + seed);
    const int dim = uniformInt(rng, 150, 400);
    Items items = tableFreeItems(rng, seed % 4, dim);
    for (EngineKind kind : kAllEngines) {
      EngineRun table = runEngine(kind, items, 1, false);
      for (int threads : {1, 3}) {
        EngineRun tableFree = runEngineWithoutTable(kind, items, 1, threads, &work);
        ASSERT_EQ(compareRuns(table, tableFree, kind != EngineKind::Ward, false), "")
            << engineName(kind) << ", seed " << seed << ", dim " << dim << ", " << threads
            << " threads";
      }
    }
  }
  EXPECT_GT(work.rescannedRows, 0);
}

TEST(TableFree, StopsAtTheRequestedNumberOfClusters) {
  std::mt19937_64 rng(7);
  Items items = tableFreeItems(rng, 0, 60);
  for (int nClusters : {1, 2, 5, 59, 60, 61}) {
    EngineRun literal = runEngine(EngineKind::Ward, items, nClusters, true);
    EngineRun tableFree = runEngineWithoutTable(EngineKind::Ward, items, nClusters, 2);
    ASSERT_EQ(compareRuns(literal, tableFree, false, false), "") << nClusters << " clusters";
  }
}

TEST(TableFree, StateRoundTripsThroughBytes) {
  std::mt19937_64 rng(3);
  Items items = tableFreeItems(rng, 2, 40);
  hclustZI e(items.nObs(), items.dim, 1, true, WithoutTable{});
  e.Init(items.x.data(), items.offsets.data());
  TableFreeLoop<hclustZI> loop(e, nullptr);
  loop.run(1);
  std::vector<unsigned char> state = loop.saveState();
  TableFreeLoop<hclustZI> copy(e, nullptr);
  copy.restoreState(state);
  EXPECT_EQ(copy.saveState(), state);
  EXPECT_EQ(copy.keys(), loop.keys());
  state.pop_back();
  EXPECT_THROW(copy.restoreState(state), std::invalid_argument);
  // The table loop has no table to work on.
  EXPECT_THROW(e.CAH(), std::logic_error);
}

}  // namespace
