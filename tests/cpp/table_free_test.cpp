// The table-free loop against the literal rescan and the table loop: the
// same merges, heights and final clusters bit for bit, for every engine and
// thread count, on inputs with ties, NaN-producing items and slot moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "engine_runner.h"
#include "loops/tableFreeLoop.h"

namespace {

const EngineKind kAllEngines[] = {EngineKind::Ward, EngineKind::Gaussian,
                                  EngineKind::ZeroInflated, EngineKind::ZeroInflatedOff};
const int kThreadCounts[] = {1, 2, 3, 8};

TEST(TableFree, SameMergesAsTheLiteralRescanForEveryThreadCount) {
  TableFreeWork work;
  for (int seed = 0; seed < 240; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = seed % 3 == 0 ? uniformInt(rng, 2, 12) : uniformInt(rng, 2, 90);
    Items items = loopItems(rng, seed % 4, dim);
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

TEST(TableFree, EveryTuningGivesTheLiteralMerges) {
  // Each knob at its extremes (0 and 1 below the defaults' ranges, the
  // largest int above them), row 1 left to the team included, on inputs
  // with ties and NaN-producing items, for both loops and for the
  // table-free loop's building blocks as the MPI program's ranks use them.
  const int kHuge = std::numeric_limits<int>::max();
  std::vector<LoopTuning> tunings;
  for (int teamRescanFrom : {0, 1, 2, kHuge})
    for (int rescanColumns : {0, 1, kHuge})
      for (int minSlotsPerBlock : {0, 1, kHuge}) {
        LoopTuning t;
        t.teamRescanFrom = teamRescanFrom;
        t.rescanColumns = rescanColumns;
        t.minSlotsPerBlock = minSlotsPerBlock;
        t.fillTaskEntries = std::int64_t(minSlotsPerBlock);
        tunings.push_back(t);
      }
  for (int seed = 0; seed < 24; ++seed) {
    std::mt19937_64 rng(500 + seed);
    Items items = loopItems(rng, seed % 4, uniformInt(rng, 2, 60));
    for (EngineKind kind : {EngineKind::Gaussian, EngineKind::ZeroInflated}) {
      EngineRun literal = runEngine(kind, items, 1, true);
      for (int threads : {1, 2, 3})
        for (const LoopTuning& t : tunings) {
          std::ostringstream where;
          where << engineName(kind) << ", seed " << seed << ", dim " << items.dim << ", "
                << threads << " threads, tuning {" << t.minSlotsPerBlock << ", "
                << t.fillTaskEntries << ", " << t.teamRescanFrom << ", " << t.rescanColumns
                << "}";
          EngineRun tableFree = runEngineWithoutTable(kind, items, 1, threads, nullptr, &t);
          ASSERT_EQ(compareRuns(literal, tableFree, true, false), "") << where.str();
          // As ranks of the MPI program: updateRows on each range apart.
          EngineRun ranks = runEngineWithoutTable(kind, items, 1, threads, nullptr, &t, threads);
          ASSERT_EQ(compareRuns(literal, ranks, true, false), "")
              << threads << " ranks, " << where.str();
          if (t.teamRescanFrom != 0 || t.rescanColumns != 0) continue;
          EngineRun table = runEngine(kind, items, 1, false, false, threads, &t);
          ASSERT_EQ(compareRuns(literal, table, true), "") << "table loop, " << where.str();
        }
    }
  }
}

TEST(TableFree, SameMergesAsTheTableLoopOnLongerRows) {
  // Rows much longer than the cache: its bound, the moved cluster's column
  // and the rescans all decide merges.
  TableFreeWork work;
  for (int seed = 0; seed < 16; ++seed) {
    std::mt19937_64 rng(1000 + seed);
    const int dim = uniformInt(rng, 150, 400);
    Items items = loopItems(rng, seed % 4, dim);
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
  Items items = loopItems(rng, 0, 60);
  for (int nClusters : {1, 2, 5, 59, 60, 61}) {
    EngineRun literal = runEngine(EngineKind::Ward, items, nClusters, true);
    EngineRun tableFree = runEngineWithoutTable(EngineKind::Ward, items, nClusters, 2);
    ASSERT_EQ(compareRuns(literal, tableFree, false, false), "") << nClusters << " clusters";
  }
}

TEST(TableFree, AnEngineWithoutATableRefusesTheTableLoop) {
  std::mt19937_64 rng(3);
  Items items = loopItems(rng, 2, 40);
  hclustZI e(items.nObs(), items.dim, 1, true, WithoutTable{});
  e.Init(items.x.data(), items.offsets.data());
  EXPECT_THROW(e.CAH(), std::logic_error);
}

TEST(TableFree, PartsFoldInAnyOrderAsInSlotOrder) {
  // Parts of consecutive blocks of rows, their pairs and row-a entries from
  // few values (ties across blocks), folded in slot order with the scan's
  // rule and in shuffled orders: ranks may combine them as they come.
  using Loop = TableFreeLoop<hclustZI>;
  std::mt19937_64 rng(11);
  const double values[] = {0.5, 1.0, 1.0, 2.0, std::nan("")};
  for (int trial = 0; trial < 300; ++trial) {
    const int blocks = uniformInt(rng, 1, 7), rowsPerBlock = uniformInt(rng, 1, 4);
    std::vector<Loop::Part> parts;
    detail::ClosestPair inOrder{std::nan(""), -1, -1};
    for (int k = 0; k < blocks; ++k) {
      Loop::Part part = Loop::emptyPart();
      for (int r = 0; r < rowsPerBlock; ++r) {
        const int row = k * rowsPerBlock + r + 1;
        const double v = values[uniformInt(rng, 0, 4)];
        if (std::isnan(v)) continue;
        const detail::ClosestPair p{v, uniformInt(rng, 0, row - 1), row};
        detail::combinePairs(part.aboveA, p);
        detail::combinePairs(inOrder, p);
        part.rowA.insert(part.rowAValues.value, values[uniformInt(rng, 0, 4)], row);
      }
      if (k == 0) part.rowOneNaN = uniformInt(rng, 0, 1);
      part.evaluations = k;
      parts.push_back(part);
    }
    Loop::Part ordered = Loop::emptyPart();
    for (const Loop::Part& part : parts) Loop::foldPart(ordered, part);
    EXPECT_EQ(ordered.aboveA.b, inOrder.b);
    EXPECT_EQ(ordered.aboveA.a, inOrder.a);
    for (int shuffle = 0; shuffle < 4; ++shuffle) {
      std::shuffle(parts.begin(), parts.end(), rng);
      Loop::Part folded = Loop::emptyPart();
      for (const Loop::Part& part : parts) Loop::foldPart(folded, part);
      EXPECT_EQ(folded.aboveA.b, ordered.aboveA.b);
      EXPECT_EQ(folded.aboveA.a, ordered.aboveA.a);
      EXPECT_EQ(std::memcmp(&folded.aboveA.height, &ordered.aboveA.height, sizeof(double)), 0);
      EXPECT_EQ(folded.rowOneNaN, ordered.rowOneNaN);
      EXPECT_EQ(folded.evaluations, ordered.evaluations);
      ASSERT_EQ(folded.rowA.count, ordered.rowA.count);
      for (int i = 0; i < folded.rowA.count; ++i) {
        EXPECT_EQ(folded.rowA.column[i], ordered.rowA.column[i]);
        EXPECT_EQ(folded.rowAValues.value[i], ordered.rowAValues.value[i]);
      }
      EXPECT_EQ(folded.rowA.boundColumn, ordered.rowA.boundColumn);
    }
  }
}

TEST(TableFree, ARowCacheFoldedFromRangesIsTheCacheOfTheWholeRow) {
  // Long rows are recomputed in ranges of columns on different threads:
  // folding the ranges' caches, in any order, must give the cache that one
  // pass over the row gives, its bound included. Few values, so that ties
  // decide; NaN entries, which no cache keeps.
  std::mt19937_64 rng(29);
  const double values[] = {0.25, 1.0, 1.0, 3.0, -0.0, 0.0, std::nan("")};
  for (int trial = 0; trial < 400; ++trial) {
    const int length = uniformInt(rng, 1, 60);
    std::vector<double> row(std::size_t(length), 0.0);
    for (double& v : row) v = values[uniformInt(rng, 0, 6)];
    detail::RowCache whole;
    detail::RowCandidates wholeValues;
    whole.clear();
    for (int c = 0; c < length; ++c) whole.insert(wholeValues.value, row[std::size_t(c)], c);

    std::vector<int> cuts{0, length};
    for (int k = uniformInt(rng, 0, 5); k > 0; --k) cuts.push_back(uniformInt(rng, 0, length));
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::pair<detail::RowCache, detail::RowCandidates>> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      detail::RowCache piece;
      detail::RowCandidates pieceValues;
      piece.clear();
      for (int c = cuts[i]; c < cuts[i + 1]; ++c)
        piece.insert(pieceValues.value, row[std::size_t(c)], c);
      pieces.push_back({piece, pieceValues});
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    detail::RowCache folded;
    detail::RowCandidates foldedValues;
    folded.clear();
    for (const auto& piece : pieces)
      folded.fold(foldedValues.value, piece.first, piece.second.value);

    ASSERT_EQ(folded.count, whole.count) << "trial " << trial;
    for (int i = 0; i < whole.count; ++i) {
      EXPECT_EQ(folded.column[i], whole.column[i]) << "trial " << trial;
      EXPECT_EQ(std::memcmp(&foldedValues.value[i], &wholeValues.value[i], sizeof(double)), 0);
    }
    EXPECT_EQ(folded.boundColumn, whole.boundColumn) << "trial " << trial;
    EXPECT_EQ(std::memcmp(&folded.boundValue, &whole.boundValue, sizeof(double)), 0);
  }
}

}  // namespace
