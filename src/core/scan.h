// The scan's tie rule, shared by every agglomeration loop: row minima, the
// closest pair and the combine of blocks. The textbook loop scans the active
// triangle row by row from d(1, 0) with "<=", so the last minimal entry
// wins, and a NaN is taken only when it is d(1, 0) itself.
#ifndef KORVANTHEL_SCAN_H
#define KORVANTHEL_SCAN_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace detail {
// Minimum of one table row as the row-major scan with "<=" sees it: the last
// column holding the smallest non-NaN value, or column -1 when every entry
// is NaN.
struct RowMinimum {
  double value;
  int column;
};

// The pair of slots a < b a step merges, and the dissimilarity it merges at.
// b = -1 stands for no pair found.
struct ClosestPair {
  double height;
  int a;
  int b;
};

inline void prefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 1);
#else
  (void)address;
#endif
}

// One step of that scan: entry v at `column`, met after every earlier column.
inline void scanEntry(RowMinimum& best, double v, int column) {
  if (best.column < 0 ? !std::isnan(v) : v <= best.value) best = {v, column};
}

inline RowMinimum scanRow(const double* row, int length) {
  RowMinimum best{std::nan(""), -1};
  for (int c = 0; c < length; ++c) scanEntry(best, row[c], c);
  return best;
}

// Row minimum after entry `column` of the row changed to v, when the old
// minimum lies elsewhere in the row and so is still there.
inline void foldEntry(RowMinimum& best, double v, int column) {
  if (std::isnan(v)) return;
  if (best.column < 0 || v < best.value || (v == best.value && column > best.column))
    best = {v, column};
}

// The closest pair among the cached minima of the rows of slots
// [begin, end), met in slot order: the later row wins ties. Rows: a vector
// of RowMinimum, whatever its allocator.
template <class Rows>
ClosestPair closestInRows(const Rows& rowMinimum, int begin, int end) {
  ClosestPair best{std::nan(""), -1, -1};
  for (int s = begin; s < end; ++s) {
    const RowMinimum& rm = rowMinimum[std::size_t(s)];
    if (rm.column >= 0 && (best.b < 0 || rm.value <= best.height)) best = {rm.value, rm.column, s};
  }
  return best;
}

// Folds the best pair of a later block of rows into the best of the rows
// before it: the later one wins ties, as in the row-major scan.
inline void combinePairs(ClosestPair& best, const ClosestPair& later) {
  if (later.b >= 0 && (best.b < 0 || later.height <= best.height)) best = later;
}

// Folds the best pair of another block of rows into best, whichever of the
// two comes first in slot order: blocks hold different rows, so the scan's
// rule (the later entry wins ties) is the later row b, then the later
// column a. The same result as combinePairs in slot order, in any order.
inline void foldPairs(ClosestPair& best, const ClosestPair& other) {
  if (other.b < 0) return;
  if (best.b < 0 || other.height < best.height ||
      (other.height == best.height && (other.b > best.b || (other.b == best.b && other.a > best.a))))
    best = other;
}

}  // namespace detail

#endif
