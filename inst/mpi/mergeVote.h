// What every rank contributes to the one allreduce of a merge, and how two
// contributions combine: the table-free loop's part of the merge over the
// rank's rows (which folds in any order to the same result, so the
// allreduce gives the same bits whatever the number of ranks), and the
// cache of the row that the next merge's slot move may take, from its owner.
#ifndef KORVANTHEL_MPI_MERGEVOTE_H
#define KORVANTHEL_MPI_MERGEVOTE_H

#include "loops/mergeStep.h"
#include "loops/rowCache.h"

struct MergeVote {
  detail::MergePart part;
  detail::RowCache movedRow;
  detail::RowCandidates movedValues;
  int hasMovedRow;
  int unused;

  static void combine(const MergeVote& in, MergeVote& inout) {
    detail::foldPart(inout.part, in.part);
    if (in.hasMovedRow) {
      inout.movedRow = in.movedRow;
      inout.movedValues = in.movedValues;
      inout.hasMovedRow = 1;
    }
  }
};

#endif
