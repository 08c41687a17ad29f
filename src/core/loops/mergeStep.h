// One merge of the table-free loop as its pieces see it: the slots it
// changes, what a block of rows finds, and how the findings of all blocks
// give the next pair. Plain data: the ranks of the MPI program send parts
// as bytes and fold them in whatever order they arrive.
#ifndef KORVANTHEL_MERGESTEP_H
#define KORVANTHEL_MERGESTEP_H

#include <cmath>
#include <cstdint>

#include "rowCache.h"
#include "scan.h"

namespace detail {

// Slots [begin, end).
struct SlotRange {
  int begin;
  int end;
};

// One merge: slots a < b, and the last active slot, which moves into b.
struct MergeStep {
  int a;
  int b;
  int last;
};

// What some blocks of rows found in one merge, in slot order of the blocks
// folded in.
struct MergePart {
  RowCache rowA;                 // row a's best entries over these columns
  RowCandidates rowAValues;
  ClosestPair belowA;            // best pair among these rows k < a
  ClosestPair aboveA;            // best pair among these rows k > a
  int rowOneNaN;                 // 1 or 0 when these rows hold slot 1 (not a), else -1
  std::int64_t evaluations;      // criteria computed
  std::int64_t rescans;          // rows recomputed
  std::int64_t rescannedEntries; // criteria computed for them
};

// A part that found nothing.
inline MergePart emptyPart() {
  MergePart part;
  part.rowA.clear();
  part.belowA = {std::nan(""), -1, -1};
  part.aboveA = {std::nan(""), -1, -1};
  part.rowOneNaN = -1;
  part.evaluations = 0;
  part.rescans = 0;
  part.rescannedEntries = 0;
  return part;
}

// Folds part `other` into `into`; parts of different rows fold in any order
// to the same result.
inline void foldPart(MergePart& into, const MergePart& other) {
  into.rowA.fold(into.rowAValues.value, other.rowA, other.rowAValues.value);
  foldPairs(into.belowA, other.belowA);
  foldPairs(into.aboveA, other.aboveA);
  if (other.rowOneNaN >= 0) into.rowOneNaN = other.rowOneNaN;
  into.evaluations += other.evaluations;
  into.rescans += other.rescans;
  into.rescannedEntries += other.rescannedEntries;
}

// The next pair, the scan's choice, from the part of every row and row a's
// minimum (which the combined part's rowA tells once every column is in).
inline ClosestPair nextPair(const MergeStep& merge, const MergePart& combined,
                            const RowMinimum& rowAMinimum) {
  const int a = merge.a;
  ClosestPair best = combined.belowA;
  int rowOneNaN = combined.rowOneNaN;
  if (a >= 1) {
    if (rowAMinimum.column >= 0) combinePairs(best, {rowAMinimum.value, rowAMinimum.column, a});
    if (a == 1) rowOneNaN = rowAMinimum.column < 0;
  }
  combinePairs(best, combined.aboveA);
  // The scan starts from d(1, 0): a NaN there is never replaced.
  if (merge.last >= 2 && rowOneNaN == 1) best = {std::nan(""), 0, 1};
  return best;
}

}  // namespace detail

#endif
