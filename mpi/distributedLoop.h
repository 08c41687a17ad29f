// The agglomeration on many ranks without a table: every rank holds the
// statistics of all clusters and the row caches (rowCache.h) of the slots it
// owns (RankLayout). A merge is pooled and its slot move made on every rank
// alike; each rank then computes the merged cluster's dissimilarity to its
// own slots and updates their rows, and one allreduce of a MergeVote gives
// every rank the next pair, the merged row's cache and the cache of the row
// the next slot move takes. No statistics and no rows travel otherwise.
//
// The argument order: the criterion is not bitwise symmetric, so every entry
// is computed as the table loop last wrote it, the older cluster first. A
// slot's key is its cluster's number in the merge table (-item for a single
// item, the step that formed it otherwise); entry(s, t) passes the slot with
// the smaller key first. The fill's d(later item, earlier item) and a
// merge's d(other, merged) are both that order, and a slot move carries the
// key with the cluster.
#ifndef KORVANTHEL_MPI_DISTRIBUTEDLOOP_H
#define KORVANTHEL_MPI_DISTRIBUTEDLOOP_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "checkpoint.h"
#include "console.h"
#include "mergeVote.h"
#include "parallel.h"
#include "ranks.h"
#include "rowCache.h"

// Told between merges, on every rank, where the state is whole: merges done
// so far, nothing of the next one applied yet.
class MergeObserver {
 public:
  virtual ~MergeObserver() = default;
  virtual void betweenMerges(int mergesDone) = 0;
};

// What a run measured on this rank.
struct LoopReport {
  double fillSeconds = 0.0;
  double mergeSeconds = 0.0;
  double reduceSeconds = 0.0;    // in the allreduce, waiting for other ranks included
  double latencySeconds = 0.0;   // in the allreduces timed after a barrier
  int latencySamples = 0;
  int merges = 0;
  std::int64_t rescans = 0;        // rows recomputed after the fill
  std::int64_t rescanEntries = 0;  // entries they took
};

template <class Engine>
class DistributedLoop {
 public:
  // console polls for stop requests during the fill and reports its
  // progress; threads is this rank's team.
  DistributedLoop(Engine& engine, const RankLayout& layout, int threads, Console* console,
                  MergeObserver* observer)
      : engine_(engine),
        layout_(layout),
        dim_(engine.dim),
        threads_(std::max(1, threads)),
        console_(console),
        observer_(observer),
        keys_(std::size_t(engine.dim)) {}

  // Merges the clusters of slots 0 .. dim - mergesDone - 1 (the state after
  // that many merges, see restore) down to one.
  void run(int mergesDone);

  const LoopReport& report() const { return report_; }

  // The engine's state after `mergesDone` merges, and back.
  static ClusteringState capture(const Engine& engine, int mergesDone);
  static void restore(Engine& engine, const ClusteringState& state);

 private:
  struct Step {
    int a;
    int b;
    int last;
  };
  struct alignas(64) BlockResult {
    detail::ClosestPair pair;
    BestEntries<kKeptPerRow + 1> mergedRow;
    std::int64_t rescans;
    std::int64_t rescanEntries;
  };
  struct Block {
    int begin;
    int end;
  };

  // The cache of an owned slot: chunks of the rank lie one after the other.
  RowCache& cache(int slot) {
    const int stride = layout_.chunk * layout_.ranks;
    return caches_[std::size_t(slot / stride) * std::size_t(layout_.chunk) +
                   std::size_t(slot % layout_.chunk)];
  }
  double entry(int s, int t) {
    return keys_[s] < keys_[t] ? engine_.slotDistance(s, t) : engine_.slotDistance(t, s);
  }
  // Recomputes row s from the statistics; returns its entries.
  std::int64_t rescan(int s, RowCache& row);
  // Offers row s's minimum as the next pair.
  void offerRow(detail::ClosestPair& best, int s, const RowCache& row) const;
  // The first pass: every owned row of the m active slots from scratch.
  MergeVote fill(int m);
  // The merge's work on owned slots [begin, end) of the slots below
  // step.last, with the cache of the row that moves into b.
  BlockResult updateBlock(const Step& step, int begin, int end, const RowCache& lastRow);
  // This rank's slots below `end`, cut into blocks for the team.
  std::vector<Block> blocks(int end) const;
  // The next pair after the vote: the merged row's best and the rule that a
  // NaN at d(1, 0) is merged (the scan starts there and never replaces it).
  detail::ClosestPair nextPair(const MergeVote& vote, int a, int m);
  MergeVote reduce(const MergeVote& mine);

  static constexpr int kBlocksPerThread = 4;
  static constexpr int kMinSlotsPerBlock = 512;
  // Every this many merges the allreduce is timed after a barrier, which
  // takes the waiting for slower ranks out of it.
  static constexpr int kLatencySampleEvery = 64;

  Engine& engine_;
  RankLayout layout_;
  int dim_;
  int threads_;
  Console* console_;
  MergeObserver* observer_;
  std::vector<int> keys_;
  std::vector<RowCache> caches_;
  VoteReduction<MergeVote> reduction_;
  LoopReport report_;
};

template <class Engine>
ClusteringState DistributedLoop<Engine>::capture(const Engine& engine, int mergesDone) {
  ClusteringState s;
  s.items = engine.dim;
  s.zi = engine.zi;
  s.steps = mergesDone;
  const int m = s.active();
  for (int t = 0; t < mergesDone; ++t) {
    s.mergeFirst.push_back(int(engine.merge[t][0]));
    s.mergeSecond.push_back(int(engine.merge[t][1]));
    s.height.push_back(engine.height[t]);
  }
  s.size.assign(engine.clusterSize, engine.clusterSize + m);
  s.nZero.assign(engine.clusterNZero, engine.clusterNZero + m);
  s.nPos.assign(engine.clusterNPos, engine.clusterNPos + m);
  s.mean.assign(engine.clusterMean, engine.clusterMean + m);
  s.var.assign(engine.clusterVar, engine.clusterVar + m);
  s.p0.assign(engine.clusterP0, engine.clusterP0 + m);
  s.label.assign(engine.labels.begin(), engine.labels.begin() + m);
  s.lastStep.assign(engine.lastStep, engine.lastStep + engine.dim);
  return s;
}

template <class Engine>
void DistributedLoop<Engine>::restore(Engine& engine, const ClusteringState& s) {
  for (int t = 0; t < s.steps; ++t) {
    engine.merge[t][0] = double(s.mergeFirst[t]);
    engine.merge[t][1] = double(s.mergeSecond[t]);
    engine.height[t] = s.height[t];
  }
  for (int slot = 0; slot < s.active(); ++slot) {
    engine.clusterSize[slot] = s.size[slot];
    engine.clusterNZero[slot] = s.nZero[slot];
    engine.clusterNPos[slot] = s.nPos[slot];
    engine.clusterMean[slot] = s.mean[slot];
    engine.clusterVar[slot] = s.var[slot];
    engine.clusterP0[slot] = s.p0[slot];
    engine.labels[slot] = s.label[slot];
    engine.ownTerms[slot] = engine.ownTerm(engine.summary(slot), engine.zi);
  }
  for (int i = 0; i < s.items; ++i) engine.lastStep[i] = s.lastStep[i];
}

template <class Engine>
std::int64_t DistributedLoop<Engine>::rescan(int s, RowCache& row) {
  BestEntries<kKeptPerRow + 1> best;
  best.clear();
  for (int t = 0; t < s; ++t) best.offer({entry(s, t), t, 0});
  row.setFromBest(best);
  return s;
}

template <class Engine>
void DistributedLoop<Engine>::offerRow(detail::ClosestPair& best, int s,
                                       const RowCache& row) const {
  const detail::RowMinimum rm = row.minimum();
  if (rm.column < 0) return;
  const detail::ClosestPair p{rm.value, rm.column, s};
  if (pairRanksBefore(p, best)) best = p;
}

template <class Engine>
std::vector<typename DistributedLoop<Engine>::Block> DistributedLoop<Engine>::blocks(
    int end) const {
  std::vector<Block> ranges;
  std::int64_t owned = 0;
  layout_.forEachOwnedRange(0, end, [&](int b, int e) {
    ranges.push_back({b, e});
    owned += e - b;
  });
  const std::int64_t target = std::max<std::int64_t>(
      kMinSlotsPerBlock, owned / (std::int64_t(kBlocksPerThread) * threads_));
  std::vector<Block> cut;
  for (const Block& r : ranges)
    for (int b = r.begin; b < r.end; b += int(target)) cut.push_back({b, int(std::min<std::int64_t>(r.end, b + target))});
  return cut;
}

template <class Engine>
MergeVote DistributedLoop<Engine>::fill(int m) {
  std::vector<int> rows;
  layout_.forEachOwnedRange(1, m, [&](int b, int e) {
    for (int s = b; s < e; ++s) rows.push_back(s);
  });
  // Tasks of consecutive owned rows of about equal work.
  const std::vector<int> taskStart = taskBounds(
      int(rows.size()), std::int64_t(1) << 16, [&](int i) { return std::int64_t(rows[i]); });
  std::vector<std::int64_t> entriesBefore(rows.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) entriesBefore[i + 1] = entriesBefore[i] + rows[i];
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Distances, entriesBefore.back());
  runTasks(
      int(taskStart.size()) - 1, threads_, meter,
      [&](int task) {
        for (int i = taskStart[task]; i < taskStart[task + 1]; ++i) rescan(rows[i], cache(rows[i]));
      },
      [&](int first, int last) { return entriesBefore[taskStart[last]] - entriesBefore[taskStart[first]]; });
  meter.endPhase();
  MergeVote vote;
  vote.clear();
  for (int s : rows) offerRow(vote.pair, s, cache(s));
  if (m >= 2 && layout_.owns(m - 1)) {
    vote.nextLast = cache(m - 1);
    vote.hasNextLast = 1;
  }
  return vote;
}

template <class Engine>
typename DistributedLoop<Engine>::BlockResult DistributedLoop<Engine>::updateBlock(
    const Step& step, int begin, int end, const RowCache& lastRow) {
  const int a = step.a, b = step.b;
  const bool moved = b != step.last;
  BlockResult result;
  result.pair = {0.0, -1, -1};
  result.mergedRow.clear();
  result.rescans = result.rescanEntries = 0;
  for (int k = begin; k < end; ++k) {
    if (k == a) continue;
    const double v = entry(k, a);
    if (k < a) {
      // Column k of the merged row; row k itself does not change.
      result.mergedRow.offer({v, k, 0});
      if (k >= 1) offerRow(result.pair, k, cache(k));
      continue;
    }
    RowCache& row = cache(k);
    if (k == b && moved) {
      // The last row moves in: its columns below b but a, and a anew.
      row = lastRow;
      row.keepBelow(b, a);
      row.offer(v, a);
    } else {
      row.remove(a);
      row.offer(v, a);
      if (moved && k > b) {
        // Column b now holds the cluster that moved there.
        row.remove(b);
        row.offer(entry(k, b), b);
      }
    }
    if (row.needsRescan()) {
      ++result.rescans;
      result.rescanEntries += rescan(k, row);
    }
    offerRow(result.pair, k, row);
  }
  return result;
}

template <class Engine>
MergeVote DistributedLoop<Engine>::reduce(const MergeVote& mine) {
  if (report_.merges % kLatencySampleEvery == 0) {
    MPI_Barrier(MPI_COMM_WORLD);
    double seconds = 0.0;
    MergeVote all = reduction_.reduce(mine, seconds);
    report_.latencySeconds += seconds;
    report_.reduceSeconds += seconds;
    ++report_.latencySamples;
    return all;
  }
  return reduction_.reduce(mine, report_.reduceSeconds);
}

template <class Engine>
detail::ClosestPair DistributedLoop<Engine>::nextPair(const MergeVote& vote, int a, int m) {
  detail::ClosestPair pair = vote.pair;
  if (a >= 1 && vote.mergedRow.count > 0) {
    const RowEntry& e = vote.mergedRow.entry[0];
    const detail::ClosestPair p{e.value, e.column, a};
    if (pairRanksBefore(p, pair)) pair = p;
  }
  if (m >= 2) {
    const double first = entry(1, 0);
    if (std::isnan(first)) pair = {first, 0, 1};
  }
  return pair;
}

template <class Engine>
void DistributedLoop<Engine>::run(int mergesDone) {
  int m = dim_ - mergesDone;
  if (m < 2) return;
  for (int s = 0; s < m; ++s) {
    const int label = engine_.labels[s];
    const int step = engine_.lastStep[label - 1];
    keys_[s] = step == -1 ? -label : step;
  }
  std::int64_t owned = 0;
  layout_.forEachOwnedRange(0, dim_, [&](int b, int e) { owned += e - b; });
  caches_.assign(std::size_t(owned) + std::size_t(layout_.chunk), RowCache{});

  double start = MPI_Wtime();
  MergeVote vote = reduce(fill(m));
  report_.fillSeconds = MPI_Wtime() - start;
  detail::ClosestPair pair = nextPair(vote, -1, m);
  RowCache lastRow = vote.nextLast;

  start = MPI_Wtime();
  for (;;) {
    if (observer_ != nullptr) observer_->betweenMerges(dim_ - m);
    const Step step{pair.a, pair.b, m - 1};
    engine_.recordMerge(dim_ - m, step.a, step.b, pair.height);
    engine_.poolInto(step.a, step.b);
    keys_[step.a] = dim_ - m + 1;
    if (step.b != step.last) {
      engine_.moveSlot(step.last, step.b);
      keys_[step.b] = keys_[step.last];
    }
    ++report_.merges;
    --m;
    if (m < 2) break;

    const std::vector<Block> work = blocks(step.last);
    std::vector<BlockResult> results(work.size());
    const int team = work.size() > 1 ? std::min<int>(threads_, int(work.size())) : 1;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (std::size_t i = 0; i < work.size(); ++i)
      results[i] = updateBlock(step, work[i].begin, work[i].end, lastRow);
    MergeVote mine;
    mine.clear();
    for (const BlockResult& r : results) {
      if (pairRanksBefore(r.pair, mine.pair)) mine.pair = r.pair;
      mine.mergedRow.merge(r.mergedRow);
      report_.rescans += r.rescans;
      report_.rescanEntries += r.rescanEntries;
    }
    // The next merge's last slot is m - 1; the merged row's cache comes out
    // of this vote itself.
    if (m - 1 != step.a && layout_.owns(m - 1)) {
      mine.nextLast = cache(m - 1);
      mine.hasNextLast = 1;
    }
    vote = reduce(mine);
    if (step.a >= 1 && layout_.owns(step.a)) cache(step.a).setFromBest(vote.mergedRow);
    if (m - 1 == step.a) {
      lastRow.setFromBest(vote.mergedRow);
    } else {
      lastRow = vote.nextLast;
    }
    pair = nextPair(vote, step.a, m);
  }
  report_.mergeSeconds = MPI_Wtime() - start;
}

#endif
