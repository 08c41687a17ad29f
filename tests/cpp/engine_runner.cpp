/*
 * Runs the clustering engines on test items, gathers what each run leaves into an EngineRun, and
 * compares two such runs bit for bit. Every route builds an engine, loads it, agglomerates and
 * then collects; the routes differ in whether the engine has a table, which loop does the merging
 * and whether raw values or sums are loaded. The order matters: work settings go in before
 * loading, the initial table is copied before agglomeration, and the base statistics are collected
 * before the zero counts, which fill in entries that must already exist. Results of the reference
 * implementation are brought into the same form, so one comparison serves for all.
 */
#include "exactArithmetic.h"  // first: see there

#include "engine_runner.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <type_traits>

#include "loops/indexedLoop.h"
#include "loops/tableFreeLoop.h"

// The switch has no default, so compilers can warn when a new kind is not handled. The last kind
// breaks out to the final return, which gives every path a value.
const char* engineName(EngineKind kind) {
  switch (kind) {
    case EngineKind::Ward:
      return "Ward";
    case EngineKind::Gaussian:
      return "Gaussian";
    case EngineKind::ZeroInflated:
      return "zero-inflated";
    case EngineKind::ZeroInflatedOff:
      break;
  }
  return "zero-inflated with zi clear";
}

// Pairs each engine with the reference criterion it is checked against; both referenceRun
// overloads choose through it.
reference::Criterion criterionOf(EngineKind kind) {
  switch (kind) {
    case EngineKind::Ward:
      return reference::Criterion::Ward;
    case EngineKind::Gaussian:
      return reference::Criterion::Gaussian;
    case EngineKind::ZeroInflated:
      return reference::Criterion::ZeroInflated;
    case EngineKind::ZeroInflatedOff:
      break;
  }
  return reference::Criterion::ZeroInflatedOff;
}

namespace {

// Copies the triangle below the diagonal, where row r has r + 1 values: four slots give three rows
// of 1, 2 and 3 values. The copy is independent of the engine, which may go on changing its table.
std::vector<std::vector<double>> copyTable(double** dist, int rows) {
  // A negative count, as active - 1 is for no active cluster, must become 0 here, because
  // converted to size_t it would be enormous.
  std::vector<std::vector<double>> table(std::size_t(rows > 0 ? rows : 0));
  for (int r = 0; r < rows; ++r) table[r].assign(dist[r], dist[r] + r + 1);
  return table;
}

// The base statistics of the active clusters.
void collectStats(const hclustOriginal& e, int active, EngineRun& run) {
  // Relies on the live clusters occupying slots 0 to active - 1 after agglomeration. Entries are
  // appended, so the run must not hold clusters yet, and the zero counts keep their defaults
  // unless collectZeroCounts follows.
  for (int i = 0; i < active; ++i) {
    reference::Stats s;
    s.n = e.clusterSize[i];
    s.mean = e.clusterMean[i];
    s.var = e.clusterVar[i];
    run.clusters.push_back(s);
  }
}

// For engines with a table only; the routes without one call collectStats directly. One active
// cluster leaves no pair and so an empty activeTable.
void collectBase(const hclustOriginal& e, int active, EngineRun& run) {
  collectStats(e, active, run);
  run.activeTable = copyTable(e.dist, active - 1);
}

// Copies all dim - 1 steps even if nClusters stopped the merging earlier, so steps not made appear
// as the engine holds them. Labels are cut to the active slots.
void collectRecord(const hclust& e, EngineRun& run, int active) {
  int steps = e.dim - 1;
  run.height.assign(e.height, e.height + steps);
  for (int s = 0; s < steps; ++s) run.merge.push_back({int(e.merge[s][0]), int(e.merge[s][1])});
  run.labels.assign(e.labels.begin(), e.labels.begin() + active);
}

// The zero-inflated engine's own statistics of the active clusters.
void collectZeroCounts(const hclustZI& e, EngineRun& run, int active) {
  // Writes into entries by index, so collectStats must have appended them first.
  for (int i = 0; i < active; ++i) {
    run.clusters[i].nZero = e.clusterNZero[i];
    run.clusters[i].nPos = e.clusterNPos[i];
    run.clusters[i].p0 = e.clusterP0[i];
  }
}

// Needs the concrete Literal type, whose using declaration makes CAHLiteral callable from here.
template <class Engine>
void agglomerate(Engine& e, bool literal) {
  if (literal)
    e.CAHLiteral();
  else
    e.CAH();
}

// The engine of `kind` constructed with (nObs, dim, nClusters), loaded by
// init(engine) and agglomerated.
template <class Init>
EngineRun loadAndRun(EngineKind kind, int nObs, int dim, int nClusters, bool literal, Init init) {
  EngineRun run;
  // Asking for more clusters than there are items leaves each item on its own, so the smaller
  // number is what remains.
  const int active = dim < nClusters ? dim : nClusters;
  switch (kind) {
    case EngineKind::Ward: {
      auto e = std::make_unique<LiteralWard>(nObs, dim, nClusters);
      init(*e);
      // Taken between loading and agglomerating, because the same table is read again afterwards
      // for activeTable.
      run.table = copyTable(e->dist, dim - 1);
      agglomerate(*e, literal);
      collectBase(*e, active, run);
      break;
    }
    case EngineKind::Gaussian: {
      auto e = std::make_unique<LiteralGaussian>(nObs, dim, nClusters);
      init(*e);
      run.table = copyTable(e->getDist(), dim - 1);
      agglomerate(*e, literal);
      collectBase(*e, active, run);
      collectRecord(*e, run, active);
      break;
    }
    case EngineKind::ZeroInflated:
    case EngineKind::ZeroInflatedOff: {
      // Both zero-inflated kinds use one engine type and differ only in this last flag.
      auto e = std::make_unique<LiteralZI>(nObs, dim, nClusters, kind == EngineKind::ZeroInflated);
      init(*e);
      run.table = copyTable(e->getDist(), dim - 1);
      agglomerate(*e, literal);
      collectBase(*e, active, run);
      collectRecord(*e, run, active);
      collectZeroCounts(*e, run, active);
      break;
    }
  }
  return run;
}

// The engine on `threads` threads, its work cut as `tuning` says or, without
// it, on more than one thread as finely as it goes.
template <class Engine>
void setWork(Engine& engine, int threads, const LoopTuning* tuning) {
  // An explicit tuning wins for any thread count. With one thread and no tuning the engine keeps
  // its defaults. Callers do this before Init, so that loading runs under the same settings.
  if (threads > 1) engine.setThreads(threads);
  if (tuning != nullptr)
    engine.tuning = *tuning;
  else if (threads > 1)
    engine.cutFinely();
}

// The loop's merges as the ranks of the MPI program make them, in one
// process: each range of slots loaded and updated on its own, the parts
// folded, the moved row's cache taken before each merge.
template <class Loop>
void runAsRanks(Loop& loop, int dim, int nClusters, int ranks) {
  std::vector<std::vector<typename Loop::SlotRange>> owned;
  // Neighbouring ranges share their bound, so each slot falls in exactly one: 10 slots on 3 ranks
  // give 0-3, 3-6 and 6-10, ends excluded. More ranks than slots give some empty ranges. The
  // 64-bit product cannot overflow before the division.
  for (int r = 0; r < ranks; ++r)
    owned.push_back({{int(std::int64_t(dim) * r / ranks), int(std::int64_t(dim) * (r + 1) / ranks)}});
  loop.prepare();
  WorkMeter meter(nullptr);
  typename Loop::Part first = Loop::emptyPart();
  for (const auto& rows : owned) {
    loop.loadRows(rows, [](int, int, double) {}, meter);
    typename Loop::Part part = Loop::emptyPart();
    // The range's closest pair is wrapped in a Part, so that the fold used after each merge also
    // picks the first pair.
    part.belowA = loop.firstPair(rows);
    Loop::foldPart(first, part);
  }
  // Nothing is left to merge, and the lines below read slot 1, which needs two items.
  if (dim <= nClusters || dim < 2) return;
  detail::ClosestPair pair = first.belowA;
  // Slot 1 has slot 0 as its only partner. If no minimum is recorded for it, the column stays -1
  // and the first merge is forced to slots 0 and 1 with a NaN height, whatever pair the ranges
  // found.
  detail::RowMinimum rowOne{std::nan(""), -1};
  loop.rowCache(1).minimum(loop.rowValues(1).value, rowOne);
  if (rowOne.column < 0) pair = {std::nan(""), 0, 1};
  // m is the number of live clusters. With 5 items and 2 clusters wanted it runs 5, 4, 3: steps 0,
  // 1, 2, with last slots 4, 3, 2.
  for (int m = dim; m > nClusters; --m) {
    const typename Loop::Step step{pair.a, pair.b, m - 1};
    const detail::RowCache movedRow = loop.rowCache(step.last);
    const detail::RowCandidates movedValues = loop.rowValues(step.last);
    loop.applyMerge(dim - m, step, pair.height);
    // Starts empty for each merge, so nothing from the previous one enters the fold. Every range
    // must be folded in before finishMerge derives the next pair.
    typename Loop::Part combined = Loop::emptyPart();
    for (const auto& rows : owned)
      Loop::foldPart(combined, loop.updateRows(step, movedRow, movedValues, rows));
    pair = loop.finishMerge(step, combined, true);
  }
}

}  // namespace

EngineRun runEngine(EngineKind kind, const Items& items, int nClusters, bool literal,
                    bool dropInput, int threads, const LoopTuning* tuning) {
  // Copies on the heap, so that init can destroy them before agglomeration while the caller's
  // items stay untouched.
  auto x = std::make_unique<std::vector<double>>(items.x);
  auto offsets = std::make_unique<std::vector<int>>(items.offsets);
  auto init = [&](auto& engine) {
    setWork(engine, threads, tuning);
    engine.Init(x->data(), offsets->data());
    // An engine that kept pointers to its input would now read garbage. Overwriting comes before
    // freeing, since released memory may still show its old contents.
    if (dropInput) {
      std::fill(x->begin(), x->end(), std::nan(""));
      std::fill(offsets->begin(), offsets->end(), 1 << 30);
      x.reset();
      offsets.reset();
    }
  };
  return loadAndRun(kind, items.nObs(), items.dim, nClusters, literal, init);
}

EngineRun runEngineWithoutTable(EngineKind kind, const Items& items, int nClusters, int threads,
                                TableFreeWork* work, const LoopTuning* tuning, int ranks) {
  EngineRun run;
  const int dim = items.dim, active = dim < nClusters ? dim : nClusters;
  std::vector<double> x = items.x;
  std::vector<int> offsets = items.offsets;
  // Generic because the switch below decides the engine type. Inside this function it hides the
  // template of the same name.
  auto agglomerate = [&](auto& e) {
    setWork(e, threads, tuning);
    e.Init(x.data(), offsets.data());
    using Engine = std::remove_reference_t<decltype(e)>;
    // The loop is instantiated for the engine class itself, which Base names, and not for the
    // Literal wrapper around it.
    TableFreeLoop<typename Engine::Base> loop(e, nullptr, e.tuning);
    if (ranks > 0)
      runAsRanks(loop, dim, nClusters, ranks);
    else
      loop.run(nClusters);
    // The counts are added, so one TableFreeWork can total several runs.
    if (work != nullptr) {
      work->extraEvaluations += loop.extraEvaluations();
      work->rescannedRows += loop.rescannedRows();
    }
    collectStats(e, active, run);
  };
  switch (kind) {
    case EngineKind::Ward: {
      auto e = std::make_unique<LiteralWard>(items.nObs(), dim, nClusters, WithoutTable{});
      agglomerate(*e);
      break;
    }
    case EngineKind::Gaussian: {
      auto e = std::make_unique<LiteralGaussian>(items.nObs(), dim, nClusters, WithoutTable{});
      agglomerate(*e);
      collectRecord(*e, run, active);
      break;
    }
    case EngineKind::ZeroInflated:
    case EngineKind::ZeroInflatedOff: {
      auto e = std::make_unique<LiteralZI>(items.nObs(), dim, nClusters,
                                           kind == EngineKind::ZeroInflated, WithoutTable{});
      agglomerate(*e);
      collectRecord(*e, run, active);
      collectZeroCounts(*e, run, active);
      break;
    }
  }
  return run;
}

EngineRun runEngineIndexed(EngineKind kind, const Items& items, int nClusters, int threads,
                           IndexedWork* work, bool mayScan, bool checkRows) {
  EngineRun run;
  const int dim = items.dim, active = dim < nClusters ? dim : nClusters;
  std::vector<double> x = items.x;
  std::vector<int> offsets = items.offsets;
  auto agglomerate = [&](auto& e) {
    setWork(e, threads, nullptr);
    // Must follow setWork, which with several threads replaces the whole tuning, and must precede
    // Init and the loop. 1 lets the loop hand over to the scan, 2 keeps it on the index
    // throughout.
    e.tuning.statisticsIndex = mayScan ? 1 : 2;
    e.Init(x.data(), offsets.data());
    using Engine = std::remove_reference_t<decltype(e)>;
    IndexedLoop<typename Engine::Base> loop(e, nullptr, e.tuning);
    if (checkRows) loop.checkRowsAfterEachMerge();
    loop.run(nClusters);
    if (work != nullptr) {
      // Keeps the first fault when the same work is passed to several runs.
      if (work->rowFault.empty()) work->rowFault = loop.rowFault();
      work->evaluations += loop.firstPassEvaluations() + loop.mergeEvaluations();
      // A scan is charged m criteria for a merge among m clusters, plus one per pair for the first
      // pass: 5 items down to one cluster make 5 + 4 + 3 + 2 = 14, plus 10, so 24.
      for (int m = dim; m > std::max(1, nClusters); --m) work->scanEvaluations += m;
      work->scanEvaluations += std::int64_t(dim) * (dim - 1) / 2;
      work->refilledRows += loop.refilledRows();
      work->groupsJoined += loop.groupsJoined();
      work->rebuilds += loop.rebuilds();
      // Adds 1 for a run that handed over, so this counts runs and not merges.
      work->handedToScan += loop.scannedFrom() > 0;
    }
    collectStats(e, active, run);
  };
  // Ward returns early because it has no merge record or zero counts. Every other kind goes to the
  // zero-inflated engine, so callers should not pass Gaussian.
  if (kind == EngineKind::Ward) {
    auto e = std::make_unique<LiteralWard>(items.nObs(), dim, nClusters, WithoutTable{});
    agglomerate(*e);
    return run;
  }
  auto e = std::make_unique<LiteralZI>(items.nObs(), dim, nClusters,
                                       kind == EngineKind::ZeroInflated, WithoutTable{});
  agglomerate(*e);
  collectRecord(*e, run, active);
  collectZeroCounts(*e, run, active);
  return run;
}

EngineRun runEngineFromSums(EngineKind kind, const ItemSums& sums, int nClusters, bool literal) {
  // There are no raw values to load, hence 0 observations below; the number of items comes from
  // the sums.
  auto init = [&](auto& engine) { engine.InitFromSums(sums); };
  return loadAndRun(kind, 0, sums.items(), nClusters, literal, init);
}

namespace {

EngineRun asRun(const reference::Clustering& c) {
  EngineRun run;
  run.table = c.table;
  run.height = c.height;
  run.merge = c.merge;
  run.clusters = c.clusters;
  run.labels = c.labels;
  const int active = int(c.clusters.size());
  // Keeps only the rows between active slots, to match what collectBase copies from an engine. At
  // least one cluster is needed, or the end would lie before the beginning.
  run.activeTable.assign(c.finalTable.begin(), c.finalTable.begin() + (active - 1));
  return run;
}

}  // namespace

EngineRun referenceRun(EngineKind kind, const Items& items, int nClusters) {
  return asRun(reference::cluster(criterionOf(kind), items, nClusters));
}

EngineRun referenceRun(EngineKind kind, std::vector<reference::Stats> items, int nClusters) {
  // The statistics are taken by value and moved on, so the caller's vector is copied at most once
  // on the way in.
  return asRun(reference::clusterStatistics(criterionOf(kind), std::move(items), nClusters));
}

namespace {

std::string compareTables(const char* what, const std::vector<std::vector<double>>& a,
                          const std::vector<std::vector<double>>& b) {
  std::ostringstream out;
  if (a.size() != b.size()) {
    out << what << ": " << a.size() << " vs " << b.size() << " rows";
    return out.str();
  }
  for (std::size_t r = 0; r < a.size(); ++r) {
    // Rows of unequal length count as differing at column 0, and then no values are printed, since
    // one row may have none. Otherwise -1 means equal.
    long c = a[r].size() == b[r].size() ? firstDifference(a[r].data(), b[r].data(), long(a[r].size()))
                                        : 0;
    if (c >= 0) {
      out.precision(17);
      out << what << " differs at [" << r << "][" << c << "]";
      if (a[r].size() == b[r].size()) out << ": " << a[r][c] << " vs " << b[r][c];
      return out.str();
    }
  }
  return "";
}

}  // namespace

// Checks follow the course of a run, from the initial table through heights, merges, labels and
// statistics to the final table, so the message names the earliest stage that differs. Ward runs
// need withMergeRecord false.
std::string compareRuns(const EngineRun& expected, const EngineRun& actual, bool withMergeRecord,
                        bool withTables) {
  std::ostringstream out;
  // 17 significant digits tell any two different doubles apart, so a difference in the last bit is
  // visible in the message.
  out.precision(17);
  std::string fault =
      withTables ? compareTables("initial table", expected.table, actual.table) : std::string();
  if (!fault.empty()) return fault;
  if (withMergeRecord) {
    // Must come first, because firstDifference reads the expected number of heights from both
    // runs.
    if (expected.height.size() != actual.height.size()) return "height lengths differ";
    long s = firstDifference(expected.height.data(), actual.height.data(),
                             long(expected.height.size()));
    if (s >= 0) {
      out << "height[" << s << "]: " << expected.height[s] << " vs " << actual.height[s];
      return out.str();
    }
    for (std::size_t t = 0; t < expected.merge.size(); ++t) {
      if (expected.merge[t] != actual.merge[t]) {
        out << "merge row " << t + 1 << ": (" << expected.merge[t][0] << ", "
            << expected.merge[t][1] << ") vs (" << actual.merge[t][0] << ", "
            << actual.merge[t][1] << ")";
        return out.str();
      }
    }
    if (expected.labels != actual.labels) return "labels of the active slots differ";
  }
  if (expected.clusters.size() != actual.clusters.size()) return "numbers of clusters differ";
  for (std::size_t i = 0; i < expected.clusters.size(); ++i) {
    const reference::Stats& e = expected.clusters[i];
    const reference::Stats& a = actual.clusters[i];
    // Counts are compared directly, the doubles through sameValue, because == would call two NaN
    // statistics different.
    bool same = e.n == a.n && e.nZero == a.nZero && e.nPos == a.nPos &&
                sameValue(e.mean, a.mean) && sameValue(e.var, a.var) && sameValue(e.p0, a.p0);
    if (!same) {
      out << "cluster " << i << ": (n " << e.n << ", zeros " << e.nZero << ", non-zero "
          << e.nPos << ", mean " << e.mean << ", var " << e.var << ", p0 " << e.p0
          << ") vs (n " << a.n << ", zeros " << a.nZero << ", non-zero " << a.nPos << ", mean "
          << a.mean << ", var " << a.var << ", p0 " << a.p0 << ")";
      return out.str();
    }
  }
  if (!withTables) return "";
  return compareTables("final table", expected.activeTable, actual.activeTable);
}
