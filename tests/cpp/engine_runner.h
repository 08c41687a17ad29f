// Runs any of the engines on a set of items and collects what it leaves,
// so that tests can treat the engines alike and compare runs.
#ifndef KORVANTHEL_ENGINE_RUNNER_H
#define KORVANTHEL_ENGINE_RUNNER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hclustZI.h"
#include "reference.h"
#include "test_support.h"

// The literal full-rescan agglomeration of each engine, for comparison with
// its default search, and the knob that cuts the threads' work into blocks
// of a few slots, so that small inputs exercise them.
struct LiteralWard : hclustOriginal {
  using Base = hclustOriginal;
  using hclustOriginal::hclustOriginal;
  using hclustOriginal::CAHLiteral;
  using hclustOriginal::tuning;
  void cutFinely() { tuning = LoopTuning::finest(); }
};
struct LiteralGaussian : hclust {
  using Base = hclust;
  using hclust::hclust;
  using hclust::CAHLiteral;
  using hclustOriginal::tuning;
  void cutFinely() { tuning = LoopTuning::finest(); }
};
struct LiteralZI : hclustZI {
  using Base = hclustZI;
  using hclustZI::hclustZI;
  using hclustZI::CAHLiteral;
  using hclustOriginal::tuning;
  void cutFinely() { tuning = LoopTuning::finest(); }
};

enum class EngineKind { Ward, Gaussian, ZeroInflated, ZeroInflatedOff };

const char* engineName(EngineKind kind);
reference::Criterion criterionOf(EngineKind kind);

// What a run leaves behind. Ward runs have no heights or merges.
struct EngineRun {
  std::vector<std::vector<double>> table;  // after Init
  std::vector<double> height;
  std::vector<std::array<int, 2>> merge;
  std::vector<reference::Stats> clusters;  // active slots after CAH
  std::vector<int> labels;                 // active slots after CAH
  std::vector<std::vector<double>> activeTable;  // rows 0 .. nClusters-2 after CAH
};

// Constructs the engine with (nObs, dim, nClusters), runs Init and then CAH
// or, with literal, CAHLiteral. With dropInput the buffers handed to Init
// are overwritten with garbage and freed before CAH. With threads > 1 the
// engine works on that many threads. Its work is cut as tuning says or,
// without it, with threads > 1 as finely as it goes.
EngineRun runEngine(EngineKind kind, const Items& items, int nClusters, bool literal,
                    bool dropInput = false, int threads = 1, const LoopTuning* tuning = nullptr);

// What the table-free loop did beside one criterion per slot and merge.
struct TableFreeWork {
  std::int64_t extraEvaluations = 0;
  std::int64_t rescannedRows = 0;
};

// The engine constructed WithoutTable, loaded by Init and agglomerated by
// the table-free loop on `threads` threads (its work cut as for runEngine).
// With ranks > 0 the loop is driven through the building blocks the MPI
// program's ranks use, its slots cut into that many ranges, each loaded and
// updated apart. The run has no tables; work, when given, receives the
// loop's counts.
EngineRun runEngineWithoutTable(EngineKind kind, const Items& items, int nClusters,
                                int threads = 1, TableFreeWork* work = nullptr,
                                const LoopTuning* tuning = nullptr, int ranks = 0);

// What indexed runs computed: criteria (first pass and merges), the
// criteria a scan of every row would have computed, rows filled again and
// index rebuilds.
struct IndexedWork {
  std::int64_t evaluations = 0;
  std::int64_t scanEvaluations = 0;
  std::int64_t refilledRows = 0;
  std::int64_t groupsJoined = 0;
  std::int64_t rebuilds = 0;
  std::int64_t handedToScan = 0;
  // The first row the loop found untrue (IndexedLoop::rowFault), if it
  // checked.
  std::string rowFault;
};

// The Ward engine or the zero-inflated one (either criterion) constructed WithoutTable,
// loaded by Init and agglomerated by the loop with the statistics index:
// throughout, or (mayScan) handing over to the scan where it costs less.
EngineRun runEngineIndexed(EngineKind kind, const Items& items, int nClusters, int threads = 1,
                           IndexedWork* work = nullptr, bool mayScan = false,
                           bool checkRows = false);

// Empty when the two runs agree bit for bit (NaN-aware) in everything they
// record; otherwise the first difference. Without withTables the tables are
// not compared (a table-free run has none).
std::string compareRuns(const EngineRun& expected, const EngineRun& actual, bool withMergeRecord,
                        bool withTables = true);

// The same for an engine loaded by InitFromSums (constructed with nObs = 0).
EngineRun runEngineFromSums(EngineKind kind, const ItemSums& sums, int nClusters, bool literal);

// The reference's results in the same form.
EngineRun referenceRun(EngineKind kind, const Items& items, int nClusters);
// The same from the items' statistics.
EngineRun referenceRun(EngineKind kind, std::vector<reference::Stats> items, int nClusters);

#endif
