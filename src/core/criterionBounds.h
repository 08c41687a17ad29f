// Lower bounds of the likelihood-ratio criteria between one cluster and any
// cluster whose statistics lie in a box, safe under the rounding of the
// engines' own evaluation: the statistics index prunes a box only when its
// bound says that no entry inside can matter, so a bound above a computed
// entry would change a tree.
//
// The Gaussian criterion of clusters A and B with weights wA, wB (N = wA +
// wB, fa = wA / N, fb = wB / N), means differing by Δ and variances sA, sB is
//   d = N G(v) - wA G(sA) - wB G(sB),  v = fa sA + fb sB + fa fb Δ²,
// G(s) = ½ log s (away from the guard, see kBoundFreeVariance). Over a box
// wB ∈ [wlo, whi], μB ∈ [μlo, μhi], sB ∈ [slo, shi]:
//  - d grows with Δ² (v does), so take D, the squared distance of μA from
//    [μlo, μhi];
//  - ∂d/∂sB = (wB / 2)(1/v - 1/sB), whose sign is that of sB - v, i.e. of
//    sB - (sA + fb D): d is unimodal in sB with its minimum at
//    s* = sA + fb D, clamped to [slo, shi];
//  - d = min over Gaussians θ of wA KL(A‖θ) + wB KL(B‖θ) (the pooled fit is
//    the minimiser), a minimum of functions non-decreasing in wB: d does not
//    decrease with wB, so take wB = wlo (and s* with fb at wlo).
// So min d over the box is d(wlo, D, s*).
//
// The zero-inflated criterion is exactly C + G_k: the count part
//   C = nA H(pA) + nB H(pB) - N H(p̄),  H(p) = p log p + (1-p) log(1-p),
// p the share of zeros and p̄ the pooled one, plus the Gaussian part above
// with the non-zero counts k as weights and the moments of the non-zero
// values (the ½ log 2π and ½ terms of the three log-likelihoods cancel). C
// is a Jensen gap of the convex H: it grows as pB leaves pA (its derivative
// in pB has the sign of logit pB - logit p̄, and p̄ lies between pA and pB)
// and does not decrease with nB. So min C over the box is at pB = pA
// clamped to [plo, phi], nB = nlo (0 when pA lies in the range). The two
// parts minimised apart bound their sum from below.
//
// Rounding. The engines pool the variance from non-negative terms (their
// relative error is a few ulps) and evaluate the criterion as a difference
// of terms of magnitude at most M, the sum of the weights times the
// magnitudes of their logarithms; each operation errs by at most an ulp of
// M, some twenty ulps in all. The bound itself errs likewise. The margin,
// 1e-12 (1 + M + |bound|), is more than 2^32 ulps of M: generous, and at
// the values clusters merge at still tight enough to prune as much.
#ifndef KORVANTHEL_CRITERIONBOUNDS_H
#define KORVANTHEL_CRITERIONBOUNDS_H

#include <algorithm>
#include <cmath>

#include "exactLog.h"

namespace detail {

// What the criteria read of a cluster: its number of values, share of
// zeros and number of non-zero values (zero-inflated criterion), and the
// mean and variance its Gaussian part takes (the non-zero values' for the
// zero-inflated criterion, whatever the engine keeps for the Gaussian one,
// whose weight is n).
struct CriterionPoint {
  double n;
  double p;
  double k;
  double mean;
  double var;
};

// Coordinates of a box of points, in CriterionPoint's order.
enum BoxAxis { kAxisN = 0, kAxisP, kAxisK, kAxisMean, kAxisVar, kBoxAxes };

struct StatisticsBox {
  double lo[kBoxAxes];
  double hi[kBoxAxes];

  void setTo(const CriterionPoint& q) {
    const double v[kBoxAxes] = {q.n, q.p, q.k, q.mean, q.var};
    for (int i = 0; i < kBoxAxes; ++i) lo[i] = hi[i] = v[i];
  }
  void include(const CriterionPoint& q) {
    const double v[kBoxAxes] = {q.n, q.p, q.k, q.mean, q.var};
    for (int i = 0; i < kBoxAxes; ++i) {
      lo[i] = std::min(lo[i], v[i]);
      hi[i] = std::max(hi[i], v[i]);
    }
  }
  void include(const StatisticsBox& other) {
    for (int i = 0; i < kBoxAxes; ++i) {
      lo[i] = std::min(lo[i], other.lo[i]);
      hi[i] = std::max(hi[i], other.hi[i]);
    }
  }
  bool contains(const CriterionPoint& q) const {
    const double v[kBoxAxes] = {q.n, q.p, q.k, q.mean, q.var};
    for (int i = 0; i < kBoxAxes; ++i)
      if (!(lo[i] <= v[i] && v[i] <= hi[i])) return false;
    return true;
  }
};

// Variances from which on G(s) is ½ log s for every pooled variance too
// (the engines' guard takes sqrt(s) below 1e-16, s below 1e-32, and a
// pooled variance is at least the smaller of the two); and limits within
// which no term of a bound overflows.
constexpr double kBoundFreeVariance = 1e-30;
constexpr double kBoundedVariance = 1e200;
constexpr double kBoundedMean = 1e100;
constexpr double kBoundedCount = 1e15;
constexpr double kBoundMargin = 1e-12;

// Whether the bounds hold for clusters like q: the others (empty clusters,
// guarded or negative variances, values out of range, and for the
// zero-inflated criterion clusters without non-zero values) are compared
// with every query in full.
inline bool boundable(const CriterionPoint& q, bool zi) {
  if (!(q.n >= 1.0 && q.n <= kBoundedCount)) return false;
  if (!(q.var >= kBoundFreeVariance && q.var <= kBoundedVariance)) return false;
  if (!(std::fabs(q.mean) <= kBoundedMean)) return false;
  if (zi && !(q.k >= 1.0 && q.k <= q.n && q.p >= 0.0 && q.p < 1.0)) return false;
  return true;
}

// A bound of |log x| for x > 0 from its exponent alone: the margin needs
// magnitudes, not logarithms.
inline double logMagnitudeBound(double x) {
  return (std::fabs(double(std::ilogb(x))) + 1.0) * 0.6931471805599453;
}

// ½ log of x > 0, as the bounds take it.
inline double halfLog(double x) { return 0.5 * korvanthel::exactLog(x); }

// min over the box of the Gaussian criterion with weights wA and w, before
// the margin; magnitude receives M for the margin.
inline double gaussianPartBound(double wA, double meanA, double varA, double wlo, double whi,
                                double meanLo, double meanHi, double varLo, double varHi,
                                double& magnitude) {
  const double gap = meanA < meanLo ? meanLo - meanA : (meanA > meanHi ? meanA - meanHi : 0.0);
  const double d2 = gap * gap;
  const double n = wA + wlo;
  const double fa = wA / n, fb = wlo / n;
  const double sStar = std::min(varHi, std::max(varLo, varA + fb * d2));
  const double v = fa * varA + fb * sStar + fa * fb * d2;
  const double bound = n * halfLog(v) - wA * halfLog(varA) - wlo * halfLog(sStar);
  const double far = std::max(std::fabs(meanA - meanLo), std::fabs(meanA - meanHi));
  const double vLo = std::min(varA, varLo), vHi = std::max(varA, varHi) + 0.25 * far * far;
  magnitude = (wA + whi) * (1.0 + std::max(logMagnitudeBound(vLo), logMagnitudeBound(vHi))) +
              wA * (1.0 + logMagnitudeBound(varA)) +
              whi * (1.0 + std::max(logMagnitudeBound(varLo), logMagnitudeBound(varHi)));
  return bound;
}

// n H(p) for a share of zeros p of n values.
inline double countEntropy(double n, double p) {
  double h = 0.0;
  if (p > 0.0) h = h + p * korvanthel::exactLog(p);
  if (p < 1.0) h = h + (1.0 - p) * korvanthel::exactLog(1.0 - p);
  return n * h;
}

// min over the box of the count part, before the margin.
inline double countPartBound(double nA, double pA, double nlo, double nhi, double pLo, double pHi,
                             double& magnitude) {
  const double total = nA + nhi;
  magnitude = 4.0 * total * (1.0 + logMagnitudeBound(total));
  const double pB = std::min(pHi, std::max(pLo, pA));
  if (pB == pA) return 0.0;
  const double n = nA + nlo;
  const double pooled = (nA * pA + nlo * pB) / n;
  return countEntropy(nA, pA) + countEntropy(nlo, pB) - countEntropy(n, pooled);
}

// A value no computed criterion of a and a cluster in the box lies below,
// both a and the box's clusters boundable. NaN never arises from such
// statistics; callers still treat a NaN bound as no bound.
inline double criterionLowerBound(const CriterionPoint& a, const StatisticsBox& box, bool zi) {
  double magnitude = 0.0;
  double bound;
  if (zi) {
    double countMagnitude = 0.0;
    bound = gaussianPartBound(a.k, a.mean, a.var, box.lo[kAxisK], box.hi[kAxisK],
                              box.lo[kAxisMean], box.hi[kAxisMean], box.lo[kAxisVar],
                              box.hi[kAxisVar], magnitude) +
            countPartBound(a.n, a.p, box.lo[kAxisN], box.hi[kAxisN], box.lo[kAxisP],
                           box.hi[kAxisP], countMagnitude);
    // The three clusters' ½ log 2π + ½ per non-zero value, which cancel.
    magnitude = magnitude + countMagnitude + 3.0 * (a.k + box.hi[kAxisK]);
  } else {
    bound = gaussianPartBound(a.n, a.mean, a.var, box.lo[kAxisN], box.hi[kAxisN],
                              box.lo[kAxisMean], box.hi[kAxisMean], box.lo[kAxisVar],
                              box.hi[kAxisVar], magnitude);
  }
  return bound - kBoundMargin * (1.0 + magnitude + std::fabs(bound));
}

}  // namespace detail

#endif
