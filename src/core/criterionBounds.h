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
// Ward's criterion, the growth of the sum of squares, is wA wB / N Δ²
// (up to rounding): it grows with Δ² and with wB, so its minimum over the
// box is at (wlo, D). The engine computes it as N times the pooled variance
// less wA sA and wB sB, a difference of terms of magnitude at most
// M = wA |sA| + wB |sB| + N (Δ + ε)², ε the pooled mean's rounding (which
// only adds N ε², never lowers the result), so the margin below covers it
// as it does the others'.
//
// A cluster A whose variance the engines' guard takes (sqrt(sA) below
// 1e-16, its log σ then -40) has no bound of its own, but queries as a
// stand-in A', A with variance s' = kBoundFreeVariance (G(s') = -34.54):
// for B in the box,
//   d(A, B) - d(A', B) = N [G(v) - G(v')] + wA [G(s') + 40],
// v' = v + fa (s' - sA) <= v + fa s'. With sA >= 0, v >= fb sB, so where
// wlo slo >= s' (wA + wlo), v >= s' lies outside the guard and
// N [G(v) - G(v')] >= -N fa s' / (2v) >= -wA / 2: d(A, B) >= d(A', B) +
// 4.9 wA, the count parts being the same. A bound of A' is then one of A
// wherever 4 wA also exceeds the margin of A's own rounding; a box where
// either fails gets no bound, and the query meets it.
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
#include <cstdint>
#include <cstring>
#include <limits>

#include "exactLog.h"

namespace detail {

// The criteria a box bound knows.
enum class BoundCriterion { Gaussian, ZeroInflated, Ward };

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

// Whether the engines' guard takes this variance's logarithm.
inline bool guardedVariance(double var) { return var >= 0.0 && std::sqrt(var) < 1e-16; }

// Whether the bounds hold for clusters like q: the others (empty clusters,
// guarded or negative variances, values out of range, and for the
// zero-inflated criterion clusters without non-zero values) are compared
// with every query in full.
inline bool boundable(const CriterionPoint& q, bool zi);
// Ward's criterion takes no logarithm: any variance within range will do
// (a one-pass variance may be a little below 0).
inline bool boundable(const CriterionPoint& q, BoundCriterion criterion) {
  if (criterion != BoundCriterion::Ward) return boundable(q, criterion == BoundCriterion::ZeroInflated);
  return q.n >= 1.0 && q.n <= kBoundedCount && std::fabs(q.var) <= kBoundedVariance &&
         std::fabs(q.mean) <= kBoundedMean;
}
inline bool boundable(const CriterionPoint& q, bool zi) {
  if (!(q.n >= 1.0 && q.n <= kBoundedCount)) return false;
  if (!(q.var >= kBoundFreeVariance && q.var <= kBoundedVariance)) return false;
  if (!(std::fabs(q.mean) <= kBoundedMean)) return false;
  if (zi && !(q.k >= 1.0 && q.k <= q.n && q.p >= 0.0 && q.p < 1.0)) return false;
  return true;
}

// A cluster whose query bounds boxes through a stand-in (see the top): not
// boundable only for its guarded variance.
inline bool queriesByStandIn(const CriterionPoint& q, bool zi) {
  CriterionPoint standIn = q;
  standIn.var = kBoundFreeVariance;
  return guardedVariance(q.var) && boundable(standIn, zi);
}
// Whether a query from q can bound the boxes it meets.
inline bool queryable(const CriterionPoint& q, BoundCriterion criterion) {
  return boundable(q, criterion) ||
         (criterion != BoundCriterion::Ward &&
          queriesByStandIn(q, criterion == BoundCriterion::ZeroInflated));
}

// A bound of |log x| for x > 0 from its exponent alone: the margin needs
// magnitudes, not logarithms. Subnormals count as the smallest exponent.
inline double logMagnitudeBound(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int field = int((bits >> 52) & 0x7ff);
  const int exponent = field == 0 ? -1075 : field - 1023;
  return (std::fabs(double(exponent)) + 1.0) * 0.6931471805599453;
}

// A lower bound of log(x / y) for x, y > 0 by basic operations alone,
// exact to third order at x = y: with r = x / y, 2(r - 1)/(r + 1) from 1
// on, (r - 1/r)/2 below it (each meets log at 1 with a slope that stays on
// the safe side), written so that no division waits for another.
inline double logRatioLowerBound(double x, double y) {
  return x >= y ? 2.0 * (x - y) / (x + y) : 0.5 * (x / y - y / x);
}

// ½ log of x > 0, as the bounds take it.
inline double halfLog(double x) { return 0.5 * korvanthel::exactLog(x); }

// H(p) for a share of zeros p, and n H(p) for n values.
inline double shareEntropy(double p) {
  double h = 0.0;
  if (p > 0.0) h = h + p * korvanthel::exactLog(p);
  if (p < 1.0) h = h + (1.0 - p) * korvanthel::exactLog(1.0 - p);
  return h;
}
inline double countEntropy(double n, double p) { return n * shareEntropy(p); }

// What the bounds read of a box beyond its corners, taken once per box
// (the index keeps it beside the box, anew whenever the box grows): the
// logarithms at its limits of variance and share of zeros, which a bound
// meets whenever the query's value lies outside them.
struct BoxTerms {
  double varMagnitude;  // the larger logMagnitudeBound of the limits, read first
  double halfLogVarLo;
  double halfLogVarHi;
  double entropyLo;     // shareEntropy at the share limits (zero-inflated)
  double entropyHi;

  void describe(const StatisticsBox& box, bool zi);
};

inline void BoxTerms::describe(const StatisticsBox& box, bool zi) {
  halfLogVarLo = halfLog(box.lo[kAxisVar]);
  halfLogVarHi = box.hi[kAxisVar] == box.lo[kAxisVar] ? halfLogVarLo : halfLog(box.hi[kAxisVar]);
  varMagnitude = std::max(logMagnitudeBound(box.lo[kAxisVar]), logMagnitudeBound(box.hi[kAxisVar]));
  entropyLo = zi ? shareEntropy(box.lo[kAxisP]) : 0.0;
  entropyHi = !zi ? 0.0 : box.hi[kAxisP] == box.lo[kAxisP] ? entropyLo : shareEntropy(box.hi[kAxisP]);
}

// Cluster A as every bound of one query reads it, its logarithms taken once;
// A of guarded variance as its stand-in (see the top).
struct BoundQuery {
  CriterionPoint a;
  bool zi;
  bool ward;
  bool standIn;          // a is A's stand-in
  double weight;         // k for the zero-inflated criterion, n otherwise
  double halfLogVar;     // ½ log of A's variance
  double varMagnitude;   // logMagnitudeBound of A's variance
  double countTerm;      // n H(p) of A (zero-inflated)

  BoundQuery(const CriterionPoint& point, bool zeroInflated)
      : a(standInFor(point, zeroInflated)), zi(zeroInflated), ward(false),
        standIn(a.var != point.var), weight(zeroInflated ? a.k : a.n), halfLogVar(halfLog(a.var)),
        varMagnitude(logMagnitudeBound(a.var)),
        countTerm(zeroInflated ? countEntropy(a.n, a.p) : 0.0) {}
  BoundQuery(const CriterionPoint& point, BoundCriterion criterion)
      : BoundQuery(criterion == BoundCriterion::Ward ? wardPoint(point) : point,
                   criterion == BoundCriterion::ZeroInflated) {
    if (criterion == BoundCriterion::Ward) {
      a = point;
      ward = true;
    }
  }

 private:
  // A stand-in with the logarithms defined: Ward's bound reads none.
  static CriterionPoint wardPoint(const CriterionPoint& q) { return {q.n, q.p, q.k, q.mean, 1.0}; }
  static CriterionPoint standInFor(const CriterionPoint& q, bool zi) {
    if (!queriesByStandIn(q, zi)) return q;
    CriterionPoint standIn = q;
    standIn.var = kBoundFreeVariance;
    return standIn;
  }
};


// Ward's criterion of A and any cluster in the box, from below.
inline double wardLowerBound(const CriterionPoint& a, const StatisticsBox& box) {
  const double wlo = box.lo[kAxisN], whi = box.hi[kAxisN];
  const double meanLo = box.lo[kAxisMean], meanHi = box.hi[kAxisMean];
  const double gap = a.mean < meanLo ? meanLo - a.mean : (a.mean > meanHi ? a.mean - meanHi : 0.0);
  const double bound = a.n * wlo / (a.n + wlo) * (gap * gap);
  const double far = std::max(std::fabs(a.mean - meanLo), std::fabs(a.mean - meanHi));
  const double largestMean = std::max({std::fabs(a.mean), std::fabs(meanLo), std::fabs(meanHi)});
  const double spread = far + 1e-12 * largestMean;
  const double magnitude = a.n * std::fabs(a.var) +
                           whi * std::max(std::fabs(box.lo[kAxisVar]), std::fabs(box.hi[kAxisVar])) +
                           (a.n + whi) * spread * spread;
  return bound - kBoundMargin * (1.0 + 2.0 * magnitude + bound);
}

// The first stage of a bound, without a logarithm, and what the second
// reads of it. The Gaussian part is ½ [wA log(v / sA) + wlo log(v / s*)],
// each logarithm at least logRatioLowerBound and at most the ratio less 1;
// the count part is a sum of binomial divergences from the pooled share,
// each at least twice the squared difference of shares and at most that
// square over p̄ (1 - p̄). Enough to decide most boxes: `cheap` is a bound,
// looser than the second stage's, and the second stage's lies below
// `upper`.
struct BoundStage {
  double cheap;
  double upper;
  double v;          // the pooled variance at (wlo, D, s*)
  double sStar;
  double n;          // wA + wlo
  double wlo;
  double magnitude;  // M
  double pB;         // A's share of zeros clamped to the box
  double pooledN;
  double pooled;
};

// Inlined and without a logarithm, so that a query's first stages for two
// boxes overlap. Ward's bound has no stages (criterionLowerBound takes it
// whole).
KORVANTHEL_ALWAYS_INLINE void firstBoundStage(const BoundQuery& q, const StatisticsBox& box,
                                              const BoxTerms& terms, BoundStage& out) {
  if (q.ward) {
    out = BoundStage{};
    return;
  }
  const CriterionPoint& a = q.a;
  const int weightAxis = q.zi ? kAxisK : kAxisN;
  const double wA = q.weight, wlo = box.lo[weightAxis], whi = box.hi[weightAxis];
  const double meanLo = box.lo[kAxisMean], meanHi = box.hi[kAxisMean];
  const double varLo = box.lo[kAxisVar], varHi = box.hi[kAxisVar];
  // The Gaussian part at (wlo, D, s*); at most one of the two differences
  // is positive.
  const double gap = std::max(std::max(meanLo - a.mean, a.mean - meanHi), 0.0);
  const double d2 = gap * gap;
  const double n = wA + wlo;
  const double fa = wA / n, fb = wlo / n;
  const double sStar = std::min(varHi, std::max(varLo, a.var + fb * d2));
  const double v = fa * a.var + fb * sStar + fa * fb * d2;
  // M: the magnitudes of every term the engines and this bound add up.
  const double far = std::max(std::fabs(a.mean - meanLo), std::fabs(a.mean - meanHi));
  const double vLo = std::min(a.var, varLo), vHi = std::max(a.var, varHi) + 0.25 * far * far;
  double magnitude = (wA + whi) * (1.0 + std::max(logMagnitudeBound(vLo), logMagnitudeBound(vHi))) +
                     wA * (1.0 + q.varMagnitude) +
                     whi * (1.0 + terms.varMagnitude);
  const double total = a.n + box.hi[kAxisN];
  // The count terms, and the three clusters' ½ log 2π + ½ per non-zero
  // value, which cancel.
  if (q.zi) magnitude = magnitude + 4.0 * total * (1.0 + logMagnitudeBound(total)) + 3.0 * (wA + whi);
  const double pB = q.zi ? std::min(box.hi[kAxisP], std::max(box.lo[kAxisP], a.p)) : a.p;
  const double nlo = box.lo[kAxisN];
  const double pooledN = a.n + nlo;
  const double pooled = (a.n * a.p + nlo * pB) / pooledN;
  const double termA = wA * logRatioLowerBound(v, a.var);
  const double termB = wlo * logRatioLowerBound(v, sStar);
  const double upA = wA * ((v - a.var) / a.var), upB = wlo * ((v - sStar) / sStar);
  double cheap = 0.5 * (termA + termB);
  double cheapMagnitude = std::fabs(termA) + std::fabs(termB);
  double upper = 0.5 * (upA + upB);
  double upperMagnitude = std::fabs(upA) + std::fabs(upB);
  if (q.zi && pB != a.p) {
    const double dA = a.p - pooled, dB = pB - pooled;
    const double squares = a.n * dA * dA + nlo * dB * dB;
    const double count = 2.0 * squares;
    cheap = cheap + count;
    cheapMagnitude = cheapMagnitude + count;
    const double countUpper = squares / (pooled * (1.0 - pooled));
    upper = upper + countUpper;
    upperMagnitude = upperMagnitude + countUpper;
  }
  out.cheap = cheap - kBoundMargin * (1.0 + magnitude + cheapMagnitude + std::fabs(cheap));
  // The second stage's bound lies below the estimate less the margin (the
  // estimate's own rounding is far within it).
  out.upper = upper + kBoundMargin * (1.0 + magnitude + upperMagnitude + std::fabs(upper));
  out.v = v;
  out.sStar = sStar;
  out.n = n;
  out.wlo = wlo;
  out.magnitude = magnitude;
  out.pB = pB;
  out.pooledN = pooledN;
  out.pooled = pooled;
}

// The second stage: the bound with its logarithms. Once the Gaussian part
// alone, less the whole margin, exceeds `enough`, the count part (never
// negative) is left out: the caller only needs to know that the bound is
// above `enough`.
inline double lastBoundStage(const BoundQuery& q, const StatisticsBox& box, const BoxTerms& terms,
                             const BoundStage& s, double enough) {
  const CriterionPoint& a = q.a;
  // s* is one of the box's variance limits or A's own variance unless A's
  // mean lies outside the box and s* inside it.
  const double halfLogStar = s.sStar == box.lo[kAxisVar]   ? terms.halfLogVarLo
                             : s.sStar == box.hi[kAxisVar] ? terms.halfLogVarHi
                             : s.sStar == a.var            ? q.halfLogVar
                                                           : halfLog(s.sStar);
  const double gaussian = s.n * halfLog(s.v) - q.weight * q.halfLogVar - s.wlo * halfLogStar;
  const double gaussianBound = gaussian - kBoundMargin * (1.0 + s.magnitude + std::fabs(gaussian));
  if (!q.zi || gaussianBound > enough) return gaussianBound;
  // The count part at pB = pA clamped to the box, nB = nlo.
  double count = 0.0;
  if (s.pB != a.p) {
    // pB, clamped, is one of the box's share limits.
    const double entropyB = s.pB == box.lo[kAxisP] ? terms.entropyLo : terms.entropyHi;
    count = q.countTerm + box.lo[kAxisN] * entropyB - countEntropy(s.pooledN, s.pooled);
  }
  const double bound = gaussian + count;
  return bound - kBoundMargin * (1.0 + s.magnitude + std::fabs(gaussian) + std::fabs(count));
}

// Whether a stand-in's bound over the box is one of A's (see the top).
inline bool standInBounds(const BoundQuery& q, const StatisticsBox& box, const BoundStage& stage) {
  const double wlo = box.lo[q.zi ? kAxisK : kAxisN];
  return wlo * box.lo[kAxisVar] >= kBoundFreeVariance * (q.weight + wlo) &&
         4.0 * q.weight >= kBoundMargin * (1.0 + stage.magnitude);
}

// A value no computed criterion of A and a cluster in the box lies below,
// both boundable, from the box's first stage: the cheap bound when it
// exceeds `enough`, and when even `upper` stays below `enough` (*loose, if
// given, then tells the caller, who may ask again with a smaller
// `enough`); the second stage's otherwise. NaN never arises from such
// statistics; callers still treat a NaN bound as none.
inline double criterionLowerBound(const BoundQuery& q, const StatisticsBox& box,
                                  const BoxTerms& terms, const BoundStage& stage, double enough,
                                  bool* loose = nullptr) {
  if (loose != nullptr) *loose = false;
  if (q.ward) return wardLowerBound(q.a, box);
  if (q.standIn && !standInBounds(q, box, stage)) return std::nan("");
  if (enough < std::numeric_limits<double>::infinity()) {
    if (stage.cheap > enough) return stage.cheap;
    if (stage.upper < enough) {
      if (loose != nullptr) *loose = true;
      return stage.cheap;
    }
  }
  return lastBoundStage(q, box, terms, stage, enough);
}

inline double criterionLowerBound(const BoundQuery& q, const StatisticsBox& box,
                                  const BoxTerms& terms,
                                  double enough = std::numeric_limits<double>::infinity(),
                                  bool* loose = nullptr) {
  BoundStage stage;
  firstBoundStage(q, box, terms, stage);
  return criterionLowerBound(q, box, terms, stage, enough, loose);
}

inline double criterionLowerBound(const BoundQuery& q, const StatisticsBox& box,
                                  double enough = std::numeric_limits<double>::infinity(),
                                  bool* loose = nullptr) {
  BoxTerms terms{};
  if (!q.ward) terms.describe(box, q.zi);
  return criterionLowerBound(q, box, terms, enough, loose);
}

inline double criterionLowerBound(const CriterionPoint& a, const StatisticsBox& box, bool zi) {
  return criterionLowerBound(BoundQuery(a, zi), box);
}
inline double criterionLowerBound(const CriterionPoint& a, const StatisticsBox& box,
                                  BoundCriterion criterion) {
  return criterionLowerBound(BoundQuery(a, criterion), box);
}

}  // namespace detail

#endif
