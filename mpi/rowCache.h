// A row's best entries without the row: the few smallest dissimilarities of
// a slot to the earlier slots, exact, and a bound below which no entry that
// is not kept can lie. The minimum of the row is known as long as one entry
// is kept; a row recomputes its entries from the statistics only when the
// last kept one is gone.
//
// Entries are ordered as the row-major scan with "<=" ranks them: the
// smaller value first, and among equal values the later column (the scan
// keeps the last minimal entry). NaN entries are never candidates, and the
// order is total over the columns of a row: combining in any order gives
// the same result, which is what lets ranks and threads combine freely.
#ifndef KORVANTHEL_MPI_ROWCACHE_H
#define KORVANTHEL_MPI_ROWCACHE_H

#include <cmath>

#include "scan.h"

struct RowEntry {
  double value;
  int column;
  int unused;  // explicit padding: the struct travels as bytes
};

// x ranks before y in the scan's tie rule; neither is NaN.
inline bool ranksBefore(const RowEntry& x, const RowEntry& y) {
  return x.value < y.value || (x.value == y.value && x.column > y.column);
}

// The `Capacity` best entries seen, best first.
template <int Capacity>
struct BestEntries {
  RowEntry entry[Capacity];
  int count;
  int unused;

  void clear() { count = 0; }
  // Offers an entry; NaN is ignored. Returns the entry pushed out of a full
  // list (column -1 when none was).
  RowEntry offer(const RowEntry& e) {
    if (std::isnan(e.value)) return {0.0, -1, 0};
    RowEntry out{0.0, -1, 0};
    if (count == Capacity) {
      if (!ranksBefore(e, entry[Capacity - 1])) return e;
      out = entry[Capacity - 1];
      --count;
    }
    int at = count;
    while (at > 0 && ranksBefore(e, entry[at - 1])) {
      entry[at] = entry[at - 1];
      --at;
    }
    entry[at] = e;
    ++count;
    return out;
  }
  // The best entries of both lists (the columns of the two are disjoint).
  void merge(const BestEntries& other) {
    for (int i = 0; i < other.count; ++i) {
      if (count == Capacity && !ranksBefore(other.entry[i], entry[Capacity - 1])) break;
      offer(other.entry[i]);
    }
  }
};

// Entries kept per row: 8 left rescans rare on every kind of data measured.
constexpr int kKeptPerRow = 8;

// The cache of one row. Invariant: `kept` holds the current values of its
// columns, every kept entry ranks before `bound`, and every entry of the row
// not kept ranks after `bound` or is it (or is NaN). Without a bound, every
// non-NaN entry of the row is kept.
struct RowCache {
  BestEntries<kKeptPerRow> kept;
  RowEntry bound;
  int hasBound;
  int unused;

  // From the kKeptPerRow + 1 best entries of the whole row: the first are
  // kept, the next one is the bound.
  void setFromBest(const BestEntries<kKeptPerRow + 1>& best) {
    kept.clear();
    for (int i = 0; i < best.count && i < kKeptPerRow; ++i) kept.entry[kept.count++] = best.entry[i];
    hasBound = best.count > kKeptPerRow;
    if (hasBound) bound = best.entry[kKeptPerRow];
  }
  void remove(int column) {
    for (int i = 0; i < kept.count; ++i) {
      if (kept.entry[i].column != column) continue;
      for (int j = i + 1; j < kept.count; ++j) kept.entry[j - 1] = kept.entry[j];
      --kept.count;
      return;
    }
  }
  // The entry of `column` has become value (its old one removed first).
  void offer(double value, int column) {
    const RowEntry e{value, column, 0};
    if (std::isnan(value) || (hasBound && !ranksBefore(e, bound))) return;
    const RowEntry out = kept.offer(e);
    if (out.column >= 0) {
      bound = out;
      hasBound = 1;
    }
  }
  // Keeps the columns below `end` other than `skip` (a row moved into a
  // lower slot loses the columns at and above it).
  void keepBelow(int end, int skip) {
    int to = 0;
    for (int i = 0; i < kept.count; ++i)
      if (kept.entry[i].column < end && kept.entry[i].column != skip) kept.entry[to++] = kept.entry[i];
    kept.count = to;
  }
  // The row's minimum is known unless every kept entry is gone while some
  // entry may lie beyond the bound.
  bool needsRescan() const { return kept.count == 0 && hasBound; }
  // The row's minimum as the scan sees it; column -1 when every entry is NaN.
  detail::RowMinimum minimum() const {
    if (kept.count == 0) return {std::nan(""), -1};
    return {kept.entry[0].value, kept.entry[0].column};
  }
};

#endif
