// The closest pair among the rows' minima, kept in a tournament tree: a
// changed row costs O(log n) instead of a scan of every row per merge. The
// row of slot x holds its minimum over every other slot y; its matches
// follow the scan's rule on the pairs: the smaller value, of equal ones the
// later row max(x, y), then the later column min(x, y). A row without a
// non-NaN entry takes no part.
#ifndef KORVANTHEL_ROWTOURNAMENT_H
#define KORVANTHEL_ROWTOURNAMENT_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "hugePageVector.h"
#include "scan.h"

namespace detail {

class RowTournament {
 public:
  // Rows [0, dim) with the given minima (row 0 has none). The leaves are
  // nodes [dim, 2 dim), node i the winner of 2i and 2i + 1: the match picks
  // the better of two entries whatever their order, so no leaf need pad
  // the rows to a power of two.
  void build(const HugePageVector<RowMinimum>& rowMinimum) {
    leaves_ = std::max(int(rowMinimum.size()), 1);
    node_.assign(std::size_t(2 * leaves_), Entry{});
    for (int s = 0; s < int(rowMinimum.size()); ++s)
      node_[std::size_t(leaves_ + s)] = entryOf(s, rowMinimum[s]);
    for (int i = leaves_ - 1; i >= 1; --i) node_[i] = match(node_[2 * i], node_[2 * i + 1]);
  }
  // Row s's minimum changed (column -1: the row takes no part).
  void update(int s, const RowMinimum& m) {
    int i = leaves_ + s;
    const Entry e = entryOf(s, m);
    if (same(node_[i], e)) return;
    node_[i] = e;
    for (i /= 2; i >= 1; i /= 2) {
      const Entry w = match(node_[2 * i], node_[2 * i + 1]);
      // Above a node whose winner stays another row, nothing changes.
      if (w.row == node_[i].row && w.row != s) break;
      node_[i] = w;
    }
  }
  // The row holding the best minimum, -1 when there is none.
  int bestRow() const { return node_.size() < 2 ? -1 : node_[1].row; }
  // The pair a < b of the best row minimum (b = -1 when there is none).
  ClosestPair best() const {
    if (bestRow() < 0) return {0.0, -1, -1};
    const Entry& w = node_[1];
    return {w.value, w.low(), w.high()};
  }

 private:
  // A row's minimum with its pair, kept in every node it wins, so that a
  // match reads the two children alone.
  struct Entry {
    double value = 0.0;
    int row = -1;
    int column = -1;
    int high() const { return std::max(row, column); }
    int low() const { return std::min(row, column); }
  };
  static Entry entryOf(int s, const RowMinimum& m) {
    if (m.column < 0) return Entry{};
    return {m.value, s, m.column};
  }
  static bool same(const Entry& x, const Entry& y) {
    return x.row == y.row && x.column == y.column &&
           std::memcmp(&x.value, &y.value, sizeof x.value) == 0;
  }
  static const Entry& match(const Entry& x, const Entry& y) {
    if (x.row < 0) return y;
    if (y.row < 0) return x;
    if (x.value != y.value) return x.value < y.value ? x : y;
    if (x.high() != y.high()) return x.high() > y.high() ? x : y;
    return x.low() > y.low() ? x : y;
  }

  int leaves_ = 1;
  HugePageVector<Entry> node_;
};

}  // namespace detail

#endif
