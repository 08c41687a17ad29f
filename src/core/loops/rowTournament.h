// The closest pair among the rows' minima, kept in a tournament tree: a
// changed row costs O(log n) instead of a scan of every row per merge. The
// row of slot x holds its minimum over every other slot y; its matches
// follow the scan's rule on the pairs: the smaller value, of equal ones the
// later row max(x, y), then the later column min(x, y). A row without a
// non-NaN entry takes no part.
#ifndef KORVANTHEL_ROWTOURNAMENT_H
#define KORVANTHEL_ROWTOURNAMENT_H

#include <algorithm>
#include <vector>

#include "scan.h"

namespace detail {

class RowTournament {
 public:
  // Rows [0, dim) with the given minima (row 0 has none).
  void build(const std::vector<RowMinimum>& rowMinimum) {
    leaves_ = 1;
    const int dim = int(rowMinimum.size());
    while (leaves_ < dim) leaves_ *= 2;
    winner_.assign(std::size_t(2 * leaves_), -1);
    value_.assign(std::size_t(leaves_), 0.0);
    column_.assign(std::size_t(leaves_), -1);
    for (int s = 0; s < dim; ++s) {
      value_[s] = rowMinimum[s].value;
      column_[s] = rowMinimum[s].column;
      winner_[leaves_ + s] = column_[s] >= 0 ? s : -1;
    }
    for (int i = leaves_ - 1; i >= 1; --i) winner_[i] = match(winner_[2 * i], winner_[2 * i + 1]);
  }
  // Row s's minimum changed (column -1: the row takes no part).
  void update(int s, const RowMinimum& m) {
    value_[s] = m.value;
    column_[s] = m.column;
    int i = leaves_ + s;
    winner_[i] = m.column >= 0 ? s : -1;
    for (i /= 2; i >= 1; i /= 2) {
      const int w = match(winner_[2 * i], winner_[2 * i + 1]);
      if (w == winner_[i] && w != s) break;
      winner_[i] = w;
    }
  }
  // The row holding the best minimum, -1 when there is none.
  int bestRow() const { return winner_.empty() ? -1 : winner_[1]; }
  // The pair a < b of the best row minimum (b = -1 when there is none).
  ClosestPair best() const {
    const int w = winner_.empty() ? -1 : winner_[1];
    if (w < 0) return {0.0, -1, -1};
    return {value_[w], std::min(w, column_[w]), std::max(w, column_[w])};
  }

 private:
  int match(int x, int y) const {
    if (x < 0) return y;
    if (y < 0) return x;
    if (value_[x] != value_[y]) return value_[x] < value_[y] ? x : y;
    const int rowX = std::max(x, column_[x]), rowY = std::max(y, column_[y]);
    if (rowX != rowY) return rowX > rowY ? x : y;
    return std::min(x, column_[x]) > std::min(y, column_[y]) ? x : y;
  }

  int leaves_ = 1;
  std::vector<int> winner_;
  std::vector<double> value_;
  std::vector<int> column_;
};

}  // namespace detail

#endif
