// What the table-free loop keeps of one row instead of the row: its best
// entries, a bound below which no other entry lies, and a compact filter
// that tells a merge, from a fifth of the bytes, that the row stays as it is.
#ifndef KORVANTHEL_ROWCACHE_H
#define KORVANTHEL_ROWCACHE_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "scan.h"

namespace detail {

// The scan's order on the non-NaN entries of one row: the smaller value is
// better, and of equal values the later column (the scan with "<=" keeps
// the last one). Every row minimum is the best of its row in this order.
inline bool better(double v, int column, double w, int otherColumn) {
  return v < w || (v == w && column > otherColumn);
}

// What one row keeps: its best entries (values apart, in RowCandidates) and
// a bound that no other non-NaN entry of the row is better than. The bound
// (+inf, -1) says that the row has no other non-NaN entry. A fill that
// keeps more than a row's cache holds collects them in a wider one.
template <int Cached>
struct BasicRowCache {
  static constexpr int kCached = Cached;
  double boundValue;
  int boundColumn;
  int count;
  int column[kCached];

  void clear() {
    boundValue = std::numeric_limits<double>::infinity();
    boundColumn = -1;
    count = 0;
  }
  void lowerBound(double v, int c) {
    if (better(v, c, boundValue, boundColumn)) boundValue = v, boundColumn = c;
  }
  int find(int c) const {
    for (int i = 0; i < count; ++i)
      if (column[i] == c) return i;
    return -1;
  }
  // Entry (v, c) of the row, not yet held: kept if among the best, the
  // bound lowered to whatever is let go.
  void insert(double* value, double v, int c) {
    if (std::isnan(v)) return;
    if (count == kCached) {
      const int worst = kCached - 1;
      if (!better(v, c, value[worst], column[worst])) {
        lowerBound(v, c);
        return;
      }
      lowerBound(value[worst], column[worst]);
      --count;
    }
    int i = count;
    for (; i > 0 && better(v, c, value[i - 1], column[i - 1]); --i) {
      value[i] = value[i - 1];
      column[i] = column[i - 1];
    }
    value[i] = v;
    column[i] = c;
    ++count;
  }
  // Entry (v, c) of the row, not yet held, as a merge offers it: kept only
  // if better than the bound. An entry that is not tells no row minimum
  // (the bound stands before it), so a merge leaves the cache as it is.
  void offer(double* value, double v, int c) {
    if (better(v, c, boundValue, boundColumn)) insert(value, v, c);
  }
  // Takes in the entries another cache of the same row holds, over other
  // columns, and its bound: the result is the cache of all their columns,
  // whatever the order the parts come in.
  void fold(double* value, const BasicRowCache& other, const double* otherValues) {
    for (int i = 0; i < other.count; ++i) insert(value, otherValues[i], other.column[i]);
    if (other.boundColumn >= 0) lowerBound(other.boundValue, other.boundColumn);
  }
  // Forgets column c, whose entry leaves the row or changes.
  void remove(double* value, int c) {
    int i = find(c);
    if (i < 0) return;
    for (; i + 1 < count; ++i) {
      value[i] = value[i + 1];
      column[i] = column[i + 1];
    }
    --count;
  }
  // Keeps only the columns below `end` other than `except`.
  void keepColumnsBelow(double* value, int end, int except) {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (column[i] >= end || column[i] == except) continue;
      value[kept] = value[i];
      column[kept] = column[i];
      ++kept;
    }
    count = kept;
  }
  // The row's minimum when the cache can tell it.
  bool minimum(const double* value, RowMinimum& out) const {
    if (count > 0) {
      if (better(boundValue, boundColumn, value[0], column[0])) return false;
      out = {value[0], column[0]};
      return true;
    }
    if (boundColumn >= 0) return false;
    out = {std::nan(""), -1};
    return true;
  }
};

using RowCache = BasicRowCache<8>;

struct RowCandidates {
  double value[RowCache::kCached];
};

// What a merge reads of a row that it most likely leaves as it is, a fifth
// of the bytes of the row's cache and values: which columns may be cached
// and the bound. A new entry of a column the cache does not hold changes
// nothing unless it is better than the bound (see RowCache::offer).
struct RowFilter {
  double boundValue;
  std::uint64_t columns;  // bit c % 64 of every cached column c
  int boundColumn;

  void describe(const RowCache& h) {
    boundValue = h.boundValue;
    boundColumn = h.boundColumn;
    columns = 0;
    for (int i = 0; i < h.count; ++i) columns |= std::uint64_t(1) << (unsigned(h.column[i]) & 63u);
  }
  bool mayHold(int c) const { return (columns >> (unsigned(c) & 63u)) & 1u; }
  bool ignores(double v, int c) const { return !better(v, c, boundValue, boundColumn); }
};

}  // namespace detail

#endif
