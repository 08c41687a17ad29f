// What every rank contributes to the one allreduce of a merge, and how two
// contributions combine. Everything in it is combined by a total order, so
// the combine is associative and commutative, and the result is the same
// bit for bit whatever the number of ranks and the order MPI takes them in.
#ifndef KORVANTHEL_MPI_MERGEVOTE_H
#define KORVANTHEL_MPI_MERGEVOTE_H

#include <type_traits>

#include "rowCache.h"
#include "scan.h"

// pair p ranks before q as the next merge: the smaller height, then the
// later row b, then the later column a, as the row-major scan with "<="
// finds it; b = -1 (no pair) ranks last.
inline bool pairRanksBefore(const detail::ClosestPair& p, const detail::ClosestPair& q) {
  if (p.b < 0) return false;
  if (q.b < 0) return true;
  if (p.height != q.height) return p.height < q.height;
  return p.b != q.b ? p.b > q.b : p.a > q.a;
}

struct MergeVote {
  // The best pair among the rank's rows (the merged row's columns included).
  detail::ClosestPair pair;
  // The merged row's best entries among the rank's columns: together, its
  // new cache.
  BestEntries<kKeptPerRow + 1> mergedRow;
  // The cache of the row that the next merge's slot move may take, from its
  // owner: the row of the slot that will then be the last.
  RowCache nextLast;
  int hasNextLast;
  int unused;

  void clear() {
    pair = {0.0, -1, -1};
    mergedRow.clear();
    hasNextLast = 0;
  }

  static void combine(const MergeVote& in, MergeVote& inout) {
    if (pairRanksBefore(in.pair, inout.pair)) inout.pair = in.pair;
    inout.mergedRow.merge(in.mergedRow);
    if (in.hasNextLast) {
      inout.nextLast = in.nextLast;
      inout.hasNextLast = 1;
    }
  }
};

static_assert(std::is_trivially_copyable<MergeVote>::value, "a vote travels as bytes");

#endif
