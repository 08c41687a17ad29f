#include "exactArithmetic.h"  // first: see there

#include "support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

ItemSums resampledSumsOfBlocks(const double* x, int dim, int perItem,
                               const std::vector<int>& multiplicity, Console* console) {
  if (int(multiplicity.size()) != perItem)
    throw std::invalid_argument("'multiplicity' must hold one count per value of an item");
  // The positions drawn at least once, and how often: about 1 - 1/e of them
  // for a draw of perItem positions out of perItem.
  std::vector<int> drawn;
  std::vector<double> times;
  for (int j = 0; j < perItem; ++j) {
    if (multiplicity[std::size_t(j)] < 0)
      throw std::invalid_argument("'multiplicity' must not be negative");
    if (multiplicity[std::size_t(j)] > 0) {
      drawn.push_back(j);
      times.push_back(double(multiplicity[std::size_t(j)]));
    }
  }
  ItemSums sums(dim);
  WorkMeter meter(console);
  const std::size_t draws = drawn.size();
  for (int i = 0; i < dim; ++i) {
    const double* v = x + std::int64_t(i) * perItem;
    double sum = 0.0, sumOfSquares = 0.0;
    int nonZero = 0;
    for (std::size_t d = 0; d < draws; ++d) {
      const double value = v[drawn[d]];
      if (value == 0.0) continue;
      sum += times[d] * value;
      sumOfSquares += times[d] * (value * value);
      nonZero += multiplicity[std::size_t(drawn[d])];
    }
    sums.count[std::size_t(i)] = perItem;
    sums.nonZero[std::size_t(i)] = nonZero;
    sums.sum[std::size_t(i)] = sum;
    sums.sumOfSquares[std::size_t(i)] = sumOfSquares;
    meter.add(std::int64_t(draws) + 1);
  }
  return sums;
}

namespace {

// Node of a merge entry: items 0 .. n-1, the cluster of step t (0-based) as
// n + t; throws unless the entry is an item or a step before `step`.
int nodeOf(int entry, int n, int step) {
  if (entry < 0 && entry >= -n) return -entry - 1;
  if (entry > 0 && entry <= step) return n + entry - 1;
  throw std::invalid_argument("'merge' must join items or earlier steps in R's convention");
}

struct Children {
  std::vector<int> left, right;  // nodes, per step
};

Children childrenOf(const Eigen::MatrixXi& merge) {
  const int steps = int(merge.rows());
  if (steps < 1 || merge.cols() != 2)
    throw std::invalid_argument("'merge' must have two columns and at least one row");
  const int n = steps + 1;
  Children c;
  c.left.resize(std::size_t(steps));
  c.right.resize(std::size_t(steps));
  std::vector<char> used(std::size_t(n + steps), 0);
  for (int s = 0; s < steps; ++s) {
    const int a = nodeOf(merge(s, 0), n, s), b = nodeOf(merge(s, 1), n, s);
    if (a == b || used[std::size_t(a)] || used[std::size_t(b)])
      throw std::invalid_argument("'merge' must join every item and step once");
    used[std::size_t(a)] = used[std::size_t(b)] = 1;
    c.left[std::size_t(s)] = a;
    c.right[std::size_t(s)] = b;
  }
  return c;
}

}  // namespace

BranchSpans branchSpans(const Eigen::MatrixXi& merge) {
  const Children c = childrenOf(merge);
  const int steps = int(c.left.size()), n = steps + 1;
  std::vector<int> size(std::size_t(n + steps), 1);
  for (int s = 0; s < steps; ++s)
    size[std::size_t(n + s)] = size[std::size_t(c.left[std::size_t(s)])] +
                               size[std::size_t(c.right[std::size_t(s)])];
  // From the root down, each step before the steps it joins: a branch
  // starting at p lays its left part from p and its right part after it.
  std::vector<int> start(std::size_t(n + steps), 0);
  BranchSpans spans;
  spans.position.resize(std::size_t(n));
  spans.first.resize(std::size_t(steps));
  spans.last.resize(std::size_t(steps));
  for (int s = steps - 1; s >= 0; --s) {
    const int p = start[std::size_t(n + s)];
    const int a = c.left[std::size_t(s)], b = c.right[std::size_t(s)];
    start[std::size_t(a)] = p;
    start[std::size_t(b)] = p + size[std::size_t(a)];
    spans.first[std::size_t(s)] = p;
    spans.last[std::size_t(s)] = p + size[std::size_t(n + s)] - 1;
  }
  for (int i = 0; i < n; ++i) spans.position[std::size_t(i)] = start[std::size_t(i)];
  return spans;
}

std::vector<char> branchesFound(const BranchSpans& spans, const Eigen::MatrixXi& other) {
  const int steps = int(spans.first.size()), n = steps + 1;
  if (int(spans.position.size()) != n || int(other.rows()) != steps)
    throw std::invalid_argument("'other' must be a tree of the same items");
  const Children c = childrenOf(other);
  // Every branch of the tree by its span, sorted: distinct branches have
  // distinct leaf sets and so distinct spans.
  std::vector<std::pair<std::int64_t, int>> bySpan(static_cast<std::size_t>(steps));
  for (int s = 0; s < steps; ++s)
    bySpan[std::size_t(s)] = {std::int64_t(spans.first[std::size_t(s)]) * n +
                                  spans.last[std::size_t(s)],
                              s};
  std::sort(bySpan.begin(), bySpan.end());
  std::vector<int> low(std::size_t(n + steps)), high(std::size_t(n + steps)),
      size(std::size_t(n + steps), 1);
  for (int i = 0; i < n; ++i) low[std::size_t(i)] = high[std::size_t(i)] = spans.position[std::size_t(i)];
  std::vector<char> found(std::size_t(steps), 0);
  for (int s = 0; s < steps; ++s) {
    const std::size_t a = std::size_t(c.left[std::size_t(s)]),
                      b = std::size_t(c.right[std::size_t(s)]), node = std::size_t(n + s);
    low[node] = std::min(low[a], low[b]);
    high[node] = std::max(high[a], high[b]);
    size[node] = size[a] + size[b];
    if (high[node] - low[node] + 1 != size[node]) continue;
    const std::int64_t key = std::int64_t(low[node]) * n + high[node];
    auto at = std::lower_bound(bySpan.begin(), bySpan.end(), std::make_pair(key, -1));
    if (at != bySpan.end() && at->first == key) found[std::size_t(at->second)] = 1;
  }
  return found;
}
