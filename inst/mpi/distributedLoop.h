// The table-free loop (src/core/loops/tableFreeLoop.h) on the ranks of an MPI job.
// Every rank holds the statistics of all clusters and the rows of the slots
// it owns (RankLayout). A merge is applied to the statistics and keys on
// every rank alike; each rank then does the loop's work on its own rows,
// and one allreduce of a MergeVote folds the ranks' parts into the next pair
// and the merged row's cache, and brings every rank the cache of the row
// the next slot move takes. Nothing else travels.
#ifndef KORVANTHEL_MPI_DISTRIBUTEDLOOP_H
#define KORVANTHEL_MPI_DISTRIBUTEDLOOP_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "checkpoint.h"
#include "console.h"
#include "mergeVote.h"
#include "ranks.h"
#include "loops/tableFreeLoop.h"

// Told between merges, on every rank, where the state is whole: the merges
// so far made, nothing of the next one applied yet.
class MergeObserver {
 public:
  virtual ~MergeObserver() = default;
  virtual void betweenMerges(const std::vector<MergeRecord>& merges) = 0;
};

// What a run measured on this rank.
struct LoopReport {
  double firstPassSeconds = 0.0;
  double mergeSeconds = 0.0;
  double reduceSeconds = 0.0;   // in the allreduce, waiting for other ranks included
  double latencySeconds = 0.0;  // in the allreduces timed after a barrier
  int latencySamples = 0;
  int merges = 0;
  std::int64_t rescans = 0;         // rows recomputed after the first pass, all ranks
  std::int64_t rescannedEntries = 0;
};

template <class Engine>
class DistributedLoop {
 public:
  using Loop = TableFreeLoop<Engine>;

  // console polls for stop requests during the first pass and reports its
  // progress; the engine's threads are this rank's team.
  DistributedLoop(Engine& engine, const RankLayout& layout, Console* console,
                  MergeObserver* observer)
      : loop_(engine, console),
        layout_(layout),
        dim_(engine.dim),
        console_(console),
        observer_(observer) {}

  // Replays the merges of a checkpoint (none for a fresh start), then
  // merges the rest down to one cluster.
  void run(const std::vector<MergeRecord>& done);

  const LoopReport& report() const { return report_; }

 private:
  using Vote = MergeVote;
  using SlotRange = typename Loop::SlotRange;

  // This rank's slots below `end`.
  std::vector<SlotRange> ownedBelow(int end) const;
  // The vote of the first pass: the closest pair of the owned rows, whether
  // d(1, 0) is NaN, and the last row.
  Vote firstVote(const std::vector<SlotRange>& owned, int m) const;
  // Offers owned row `slot`'s cache as the one the next slot move takes.
  void offerMovedRow(Vote& vote, int slot) const;
  Vote reduce(const Vote& mine);

  // Every this many merges the allreduce is timed after a barrier, which
  // takes the waiting for slower ranks out of it.
  static constexpr int kLatencySampleEvery = 64;

  Loop loop_;
  RankLayout layout_;
  int dim_;
  Console* console_;
  MergeObserver* observer_;
  VoteReduction<Vote> reduction_;
  LoopReport report_;
};

template <class Engine>
std::vector<typename DistributedLoop<Engine>::SlotRange> DistributedLoop<Engine>::ownedBelow(
    int end) const {
  std::vector<SlotRange> owned;
  layout_.forEachOwnedRange(0, end, [&owned](int b, int e) { owned.push_back({b, e}); });
  return owned;
}

template <class Engine>
void DistributedLoop<Engine>::offerMovedRow(Vote& vote, int slot) const {
  if (!layout_.owns(slot)) return;
  vote.movedRow = loop_.rowCache(slot);
  vote.movedValues = loop_.rowValues(slot);
  vote.hasMovedRow = 1;
}

template <class Engine>
typename DistributedLoop<Engine>::Vote DistributedLoop<Engine>::firstVote(
    const std::vector<SlotRange>& owned, int m) const {
  Vote vote;
  vote.part = Loop::emptyPart();
  vote.hasMovedRow = 0;
  vote.part.belowA = loop_.firstPair(owned);
  if (layout_.owns(1)) {
    detail::RowMinimum first{std::nan(""), -1};
    loop_.rowCache(1).minimum(loop_.rowValues(1).value, first);
    vote.part.rowOneNaN = first.column < 0;
  }
  offerMovedRow(vote, m - 1);
  return vote;
}

template <class Engine>
typename DistributedLoop<Engine>::Vote DistributedLoop<Engine>::reduce(const Vote& mine) {
  if (report_.merges % kLatencySampleEvery == 0) {
    MPI_Barrier(MPI_COMM_WORLD);
    double seconds = 0.0;
    Vote all = reduction_.reduce(mine, seconds);
    report_.latencySeconds += seconds;
    report_.reduceSeconds += seconds;
    ++report_.latencySamples;
    return all;
  }
  return reduction_.reduce(mine, report_.reduceSeconds);
}

template <class Engine>
void DistributedLoop<Engine>::run(const std::vector<MergeRecord>& done) {
  double start = MPI_Wtime();
  std::vector<MergeRecord> merges;
  merges.reserve(std::size_t(dim_) - 1);
  loop_.prepare();
  int m = dim_;
  for (const MergeRecord& r : done) {
    loop_.applyMerge(dim_ - m, {r.a, r.b, m - 1}, r.height);
    merges.push_back(r);
    --m;
  }
  if (m < 2) return;
  const std::vector<SlotRange> owned = ownedBelow(m);
  {
    WorkMeter meter(console_);
    meter.beginPhase(Phase::Distances, std::int64_t(m) * (m - 1) / 2 / layout_.ranks);
    if (done.empty())
      loop_.loadRows(owned, [](int, int, double) {}, meter);
    else
      loop_.rescanRows(owned, meter);
    meter.endPhase();
  }
  Vote vote = reduce(firstVote(owned, m));
  detail::ClosestPair pair = vote.part.belowA;
  if (vote.part.rowOneNaN == 1) pair = {std::nan(""), 0, 1};
  detail::RowCache movedRow = vote.movedRow;
  detail::RowCandidates movedValues = vote.movedValues;
  report_.firstPassSeconds = MPI_Wtime() - start;

  // updateRows takes the rows below each merge's last slot of these.
  const std::vector<SlotRange> rows = ownedBelow(dim_);
  start = MPI_Wtime();
  for (;;) {
    if (observer_ != nullptr) observer_->betweenMerges(merges);
    const typename Loop::Step step{pair.a, pair.b, m - 1};
    loop_.applyMerge(dim_ - m, step, pair.height);
    merges.push_back({step.a, step.b, pair.height});
    ++report_.merges;
    --m;
    if (m < 2) break;
    Vote mine;
    mine.part = loop_.updateRows(step, movedRow, movedValues, rows);
    mine.hasMovedRow = 0;
    // The next merge's last slot is m - 1; if that is the merged row, its
    // cache comes out of this vote itself.
    if (m - 1 != step.a) offerMovedRow(mine, m - 1);
    vote = reduce(mine);
    pair = loop_.finishMerge(step, vote.part, layout_.owns(step.a));
    if (m - 1 == step.a) {
      movedRow = vote.part.rowA;
      movedValues = vote.part.rowAValues;
    } else {
      movedRow = vote.movedRow;
      movedValues = vote.movedValues;
    }
    report_.rescans += vote.part.rescans;
    report_.rescannedEntries += vote.part.rescannedEntries;
  }
  report_.mergeSeconds = MPI_Wtime() - start;
}

#endif
