/*
 * Turns each item's observations into counts, means and variances, then agglomerates items by one
 * of four distances between those summaries. cluster picks the statistics to match the criterion
 * and hands them to clusterStatistics, which fills a triangular table of distances, rescans it for
 * each merge, pools the two chosen summaries and recomputes their distances, so observations are
 * read only once. literalOrder and reorder work on a finished merge matrix, in which a negative
 * entry is an item and a positive one the 1-based step that formed a cluster. Results are compared
 * bit for bit, so the order of the floating-point operations matters.
 */
#include "exactArithmetic.h"  // first: see there

#include "reference.h"

#include <algorithm>
#include <cmath>

#include "exactLog.h"

namespace reference {

namespace {

const double kHalfLog2Pi = 0.9189385332046727;

double rootOfVariance(double v) { return std::sqrt(v < 0.0 ? 0.0 : v); }

// Rounding residue becomes exactly 0, so that such distances tie with each other in the search for
// the minimum.
double snap(double d) { return std::fabs(d) < 1e-16 ? 0.0 : d; }

}  // namespace

// The package's correctly rounded logarithm: glibc's differs from it in rare
// last bits, and between CPUs.
double guardedLog(double x) { return std::fabs(x) < 1e-16 ? -40.0 : korvanthel::exactLog(x); }

// Item i owns x[offsets[i]] up to but not including x[offsets[i + 1]], so offsets needs dim + 1
// entries. An empty item gets NaN from 0/0.
std::vector<Stats> plainStatistics(const Items& items) {
  std::vector<Stats> stats(items.dim);
  for (int i = 0; i < items.dim; ++i) {
    Stats& s = stats[i];
    s.n = items.offsets[i + 1] - items.offsets[i];
    double sum = 0.0, squares = 0.0;
    for (int j = items.offsets[i]; j < items.offsets[i + 1]; ++j) {
      sum += items.x[j];
      squares += items.x[j] * items.x[j];
    }
    s.mean = sum / double(s.n);
    s.var = squares / double(s.n);
    // Mean of squares less squared mean: for 1 and 3 this is 10/2 - 2 * 2 = 1. Rounding can leave
    // it slightly below zero, which rootOfVariance absorbs later.
    s.var = s.var - s.mean * s.mean;
  }
  return stats;
}

std::vector<Stats> zeroInflatedStatistics(const Items& items) {
  std::vector<Stats> stats(items.dim);
  for (int i = 0; i < items.dim; ++i) {
    Stats& s = stats[i];
    s.n = items.offsets[i + 1] - items.offsets[i];
    double sum = 0.0, squares = 0.0;
    for (int j = items.offsets[i]; j < items.offsets[i + 1]; ++j) {
      double x = items.x[j];
      sum += x;
      squares += x * x;
      // Everything that is not zero counts in nPos, negative values included.
      if (x == 0.0)
        ++s.nZero;
      else
        ++s.nPos;
    }
    if (s.nPos > 0) {
      s.mean = sum / double(s.nPos);
      s.var = squares / double(s.nPos) - s.mean * s.mean;
    } else if (s.n == 0) {
      // No observation at all: 0/0, as without the all-zero rule.
      s.mean = sum / 0.0;
      s.var = squares / 0.0 - s.mean * s.mean;
    }
    s.p0 = double(s.nZero) / double(s.n);
  }
  return stats;
}

double gaussianDistance(std::int64_t n1, double mean1, double var1, std::int64_t n2,
                        double mean2, double var2) {
  double N = double(n1 + n2);
  double c1 = double(n1), c2 = double(n2);
  double mu = (c1 * mean1 + c2 * mean2) / N;
  double v = (((c2 * var2 + c1 * var1) + (c2 * (mean2 - mu)) * (mean2 - mu)) +
              (c1 * (mean1 - mu)) * (mean1 - mu)) /
             N;
  // With two observations on each side, means 0 and 2 and both variances 1, mu is 1 and v is 8/4 =
  // 2, so D = 4 ln(sqrt 2), about 1.386.
  double D = N * guardedLog(rootOfVariance(v)) - c1 * guardedLog(rootOfVariance(var1)) -
             c2 * guardedLog(rootOfVariance(var2));
  return snap(D);
}

double zeroInflatedLoglike(std::int64_t nZero, std::int64_t nPos, double var, double p0) {
  double k = double(nPos), z = double(nZero);
  double logSigma = guardedLog(rootOfVariance(var));
  // Exact comparison works because p0 is a quotient of counts: 0 when there are no zeros, 1 when
  // there is nothing else.
  if (p0 == 0.0) return -k * logSigma - kHalfLog2Pi * k - 0.5 * k;
  if (p0 == 1.0) return 0.0;
  return k * guardedLog(1.0 - p0) + z * guardedLog(p0) - k * logSigma - kHalfLog2Pi * k -
         0.5 * k;
}

Stats poolPlain(const Stats& a, const Stats& b) {
  Stats s;
  s.n = a.n + b.n;
  double nA = double(a.n), nB = double(b.n), N = double(s.n);
  s.mean = (nA * a.mean + nB * b.mean) / N;
  // Spread within the two clusters plus the spread of their means around the pooled mean, so no
  // observation is needed again.
  s.var = (((nA * a.var + nB * b.var) + (nB * (b.mean - s.mean)) * (b.mean - s.mean)) +
           (nA * (a.mean - s.mean)) * (a.mean - s.mean)) /
          N;
  return s;
}

Stats poolZeroInflated(const Stats& a, const Stats& b) {
  Stats s;
  s.n = a.n + b.n;
  s.nZero = a.nZero + b.nZero;
  s.nPos = a.nPos + b.nPos;
  if (s.nPos > 0) {
    double k1 = double(a.nPos), k2 = double(b.nPos), K = double(s.nPos);
    s.mean = (k1 * a.mean + k2 * b.mean) / K;
    s.var = (k2 * b.var + k1 * a.var + k2 * (b.mean - s.mean) * (b.mean - s.mean) +
             k1 * (a.mean - s.mean) * (a.mean - s.mean)) /
            K;
  }
  s.p0 = double(s.nZero) / double(s.n);
  return s;
}

double zeroInflatedDistance(const Stats& s1, const Stats& s2, bool zi) {
  if (!zi) return snap(gaussianDistance(s1.n, s1.mean, s1.var, s2.n, s2.mean, s2.var));
  double L1 = zeroInflatedLoglike(s1.nZero, s1.nPos, s1.var, s1.p0);
  double L2 = zeroInflatedLoglike(s2.nZero, s2.nPos, s2.var, s2.p0);
  Stats u = poolZeroInflated(s1, s2);
  double L12 = zeroInflatedLoglike(u.nZero, u.nPos, u.var, u.p0);
  // The log-likelihood lost by describing both clusters with one set of parameters.
  return snap((L1 + L2) - L12);
}

double wardDistance(double nP, double mP, double vP, double nQ, double mQ, double vQ) {
  double N = nP + nQ;
  double g = (nP * mP + nQ * mQ) / N;
  double W = (vQ * nQ + vP * nP) + (nQ * (mQ - g)) * (mQ - g) + (nP * (mP - g)) * (mP - g);
  // Dividing by N and multiplying back is not a no-op in floating point and can change the last
  // bit, so it must not be simplified away.
  return (W / N) * N - vP * nP - vQ * nQ;
}

Clustering cluster(Criterion criterion, const Items& items, int nClusters) {
  // ZeroInflatedOff also loads the zero-inflated statistics; its distance then combines the
  // non-zero mean and variance with the count of all observations.
  const bool zeroInflated =
      criterion == Criterion::ZeroInflated || criterion == Criterion::ZeroInflatedOff;
  return clusterStatistics(criterion,
                           zeroInflated ? zeroInflatedStatistics(items) : plainStatistics(items),
                           nClusters);
}

Clustering clusterStatistics(Criterion criterion, std::vector<Stats> slot, int nClusters) {
  const int dim = int(slot.size());
  const bool zeroInflated =
      criterion == Criterion::ZeroInflated || criterion == Criterion::ZeroInflatedOff;
  auto distance = [criterion](const Stats& p, const Stats& q) {
    switch (criterion) {
      case Criterion::Ward:
        return wardDistance(double(p.n), p.mean, p.var, double(q.n), q.mean, q.var);
      case Criterion::Gaussian:
        return gaussianDistance(p.n, p.mean, p.var, q.n, q.mean, q.var);
      case Criterion::ZeroInflated:
        return zeroInflatedDistance(p, q, true);
      case Criterion::ZeroInflatedOff:
        break;
    }
    return zeroInflatedDistance(p, q, false);
  };

  // T[r][c], c <= r: slots r+1 and c; d(p, q) for positions p > q is T[p-2][q-1].
  std::vector<std::vector<double>> T(std::size_t(std::max(dim - 1, 0)));
  for (int r = 0; r + 1 < dim; ++r) {
    T[r].resize(std::size_t(r) + 1);
    for (int c = 0; c <= r; ++c) T[r][c] = distance(slot[r + 1], slot[c]);
  }

  Clustering result;
  result.table = T;
  result.height.assign(std::size_t(std::max(dim - 1, 0)), 0.0);
  result.merge.assign(std::size_t(std::max(dim - 1, 0)), {0, 0});
  std::vector<int> labels(dim), lastStep(dim, -1);
  for (int i = 0; i < dim; ++i) labels[i] = i + 1;
  std::vector<double> newDist(dim, 0.0);
  // Valid only for p > q, as only the lower triangle is stored.
  auto d = [&T](int p, int q) -> double& { return T[p - 2][q - 1]; };

  for (int m = dim; m > nClusters; --m) {
    double min = T[0][0];
    int a = 1, b = 2;
    for (int r = 0; r <= m - 2; ++r)
      for (int c = 0; c <= r; ++c)
        if (T[r][c] <= min) {
          min = T[r][c];
          a = c + 1;
          b = r + 2;
        }
    const int s = dim - m;
    result.height[s] = min;
    int la = labels[a - 1], lb = labels[b - 1];
    int A = lastStep[la - 1] == -1 ? -la : lastStep[la - 1];
    int B = lastStep[lb - 1] == -1 ? -lb : lastStep[lb - 1];
    // Two items are written smaller number first, so 2 and 5 give (-2, -5). Otherwise the smaller
    // entry leads, which puts an item before a cluster and an earlier step before a later one.
    if (A < 0 && B < 0)
      result.merge[s] = {std::max(A, B), std::min(A, B)};
    else
      result.merge[s] = {std::min(A, B), std::max(A, B)};
    lastStep[lb - 1] = s + 1;
    lastStep[la - 1] = s + 1;

    Stats merged = zeroInflated ? poolZeroInflated(slot[a - 1], slot[b - 1])
                                : poolPlain(slot[a - 1], slot[b - 1]);
    slot[a - 1] = merged;

    std::vector<int> others;
    for (int p = 1; p <= m; ++p)
      if (p != a && p != b) others.push_back(p);
    // Must precede the move of slot m below, since p still refers to the old positions.
    for (int p : others) newDist[p - 1] = distance(slot[p - 1], merged);

    // The last active cluster fills the gap at b, keeping the active slots contiguous; when b is m
    // these assignments change nothing.
    slot[b - 1] = slot[m - 1];
    newDist[b - 1] = newDist[m - 1];
    labels[b - 1] = labels[m - 1];

    for (int q = 1; q <= a - 1; ++q) d(a, q) = newDist[q - 1];
    for (int p = a + 1; p <= m - 1; ++p) d(p, a) = newDist[p - 1];
    // Row m moves to position b, split around b because only the lower triangle exists. Column a
    // is skipped, having been set from newDist just above. With m = 5, a = 2, b = 3, d(3, 1) takes
    // d(5, 1) and d(4, 3) takes d(5, 4).
    for (int q = 1; q <= a - 1; ++q) d(b, q) = d(m, q);
    for (int q = a + 1; q <= b - 1; ++q) d(b, q) = d(m, q);
    for (int p = b + 1; p <= m - 1; ++p) d(p, b) = d(m, p);
  }
  const int active = std::min(dim, std::max(nClusters, 1));
  result.clusters.assign(slot.begin(), slot.begin() + active);
  result.labels.assign(labels.begin(), labels.begin() + active);
  // Rows beyond the active slots still hold values from earlier steps.
  result.finalTable = T;
  return result;
}

Eigen::VectorXi literalOrder(const Eigen::MatrixXi& merge, int dim) {
  Eigen::VectorXi list = Eigen::VectorXi::Zero(dim);
  // 1-based positions in the comments below; list[j - 1] is position j.
  list[0] = merge(dim - 2, 0);
  list[1] = merge(dim - 2, 1);
  int length = 2;
  // A step refers only to earlier ones, so going downwards finds s already in the list. For rows
  // (-1, -2) and (-3, 1) the list goes from -3, 1 to -3, -1, -2, and the order is 3, 1, 2.
  for (int s = dim - 2; s >= 1; --s) {
    for (int j = 1; j <= length; ++j) {
      if (list[j - 1] != s) continue;
      list[j - 1] = merge(s - 1, 0);
      if (j == length) {
        list[j] = merge(s - 1, 1);
      } else {
        // Shifts from the end so that no entry is overwritten before it is copied.
        for (int k = length; k >= j + 1; --k) list[k] = list[k - 1];
        list[j] = merge(s - 1, 1);
      }
      ++length;
      break;
    }
  }
  return -list;
}

Layout reorder(const Eigen::MatrixXd& diss, const Eigen::MatrixXi& merge, int dim) {
  auto d = [&diss](int x, int y) { return diss(x - 1, y - 1); };
  const int steps = dim - 1;
  std::vector<std::vector<int>> layout(steps);
  std::vector<std::array<bool, 2>> reversedChild(steps, {false, false});
  auto reversedCopy = [](std::vector<int> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  for (int s = 0; s < steps; ++s) {
    int l = merge(s, 0), r = merge(s, 1);
    std::vector<int> left = l < 0 ? std::vector<int>{-l} : layout[l - 1];
    std::vector<int> right = r < 0 ? std::vector<int>{-r} : layout[r - 1];
    bool flipLeft = false, flipRight = false;
    if (l < 0 && r > 0) {
      // The item goes next to the cluster's first leaf only when strictly
      // closer to it than to its last leaf.
      flipRight = !(d(-l, right.back()) > d(-l, right.front()));
    } else if (l > 0 && r < 0) {
      // Mirror case: the left cluster's last leaf touches the item, so it turns only if its first
      // leaf is strictly closer.
      flipLeft = d(-r, left.back()) > d(-r, left.front());
    } else if (l > 0 && r > 0) {
      int a0 = left.front(), a1 = left.back(), b0 = right.front(), b1 = right.back();
      double d00 = d(a0, b0), d01 = d(a0, b1), d10 = d(a1, b0), d11 = d(a1, b1);
      double m = d00;
      for (double v : {d01, d10, d11})
        if (v < m) m = v;
      // The closest pair of end leaves is brought to the join, and the order of these tests
      // settles ties, preferring no reversal. For left 1, 2 and right 3, 4 with d(1, 4) the sole
      // smallest, both turn, giving 2, 1, 4, 3.
      if (d10 == m) {
      } else if (d00 == m) {
        flipLeft = true;
      } else if (d01 == m) {
        flipLeft = flipRight = true;
      } else {
        flipRight = true;
      }
    }
    if (flipLeft) left = reversedCopy(left);
    if (flipRight) right = reversedCopy(right);
    reversedChild[s] = {flipLeft, flipRight};
    layout[s] = left;
    layout[s].insert(layout[s].end(), right.begin(), right.end());
  }

  // A cluster is reversed in the final layout when the reversals on its
  // path from the root are odd in number.
  std::vector<bool> reversed(steps, false);
  Layout result;
  result.merge = merge;
  // Parents come before children here, so reversed[s] is final when it is passed down. Children
  // are read from the untouched merge, because the swap in result.merge would no longer match the
  // columns of reversedChild.
  for (int s = steps - 1; s >= 0; --s) {
    for (int c = 0; c < 2; ++c) {
      int child = merge(s, c);
      if (child > 0) reversed[child - 1] = reversed[s] != reversedChild[s][c];
    }
    if (reversed[s]) std::swap(result.merge(s, 0), result.merge(s, 1));
  }
  result.order = Eigen::Map<const Eigen::VectorXi>(layout[steps - 1].data(), dim);
  return result;
}

}  // namespace reference
