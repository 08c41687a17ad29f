// Zero-inflated engine: exact zeros of a cluster are counted apart and a
// cluster's likelihood is a Bernoulli share of zeros times a Gaussian for its
// non-zero values. The means and variances kept here cover the non-zero
// observations only; the sizes count all observations. With zi clear the
// Gaussian criterion is applied to the total counts and those non-zero
// statistics.
#ifndef KORVANTHEL_HCLUSTZI_H
#define KORVANTHEL_HCLUSTZI_H

#include "criterionBounds.h"
#include "hclust.h"
#include "hugePageVector.h"
#include "parallel.h"

class hclustZI : public hclust {
 public:
  hclustZI(int nObs, int dim, int nClusters, bool zi, double* tableInMatrix = nullptr);
  hclustZI(int nObs, int dim, int nClusters, bool zi, WithoutTable);
  ~hclustZI();
  hclustZI(const hclustZI&) = delete;
  hclustZI& operator=(const hclustZI&) = delete;

  // Counts of pooled clusters can pass 32 bits (see ClusterCount).
  static double loglike(ClusterCount n, ClusterCount nZero, ClusterCount nPos, double var,
                        double p0);
  double distance(int n1, int nZero1, int nPos1, double mean1, double var1, double p01, int n2,
                  int nZero2, int nPos2, double mean2, double var2, double p02, bool zi);
  void Init(double* x, int* itemOffsets);
  // Init for items given by their sums (see hclustOriginal::InitFromSums).
  void InitFromSums(const ItemSums& sums);
  void CAH();
  void resetToItems();
  // As hclustOriginal::pairDistance, by this engine's criterion.
  double pairDistance(int later, int earlier) { return slotDistance(later, earlier); }
  // As the base's, and one cache of count terms per thread. It hides the
  // base's: a call of that one leaves the caches of fewer threads, which
  // loglikeOfCounts tolerates.
  void setThreads(int count);

  // Bytes the arrays of an engine of this class take, its bases included.
  static double footprint(double nObs, int dim, int nClusters, int threads = 1);

  // The loss of merging cluster a (first) with b by the zero-inflated
  // criterion, or the Gaussian one when zi is clear: the very stages and
  // operations slotDistance takes for two slots holding them, so that a tree
  // recomputed from its clusters gives back the engine's heights bit for
  // bit. For callers outside the agglomeration (the cut).
  static double mergeLoss(const ClusterMoments& a, const ClusterMoments& b, bool zi);

  bool zi;
  double* clusterP0 = nullptr;
  ClusterCount* clusterNZero = nullptr;
  ClusterCount* clusterNPos = nullptr;
  double* itemP0 = nullptr;
  int* itemNZero = nullptr;
  int* itemNPos = nullptr;

 protected:
  // The base fills the table and the loop merges through the hooks below.
  friend class hclustOriginal;
  template <class Engine>
  friend class Agglomerator;
  template <class Engine>
  friend class LiteralLoop;
  template <class Engine>
  friend class TableFreeLoop;
  template <class Engine>
  friend class IndexedLoop;

  // Slot's cluster as the statistics index places it.
  detail::CriterionPoint criterionPoint(int slot) const {
    const double n = double(clusterSize[slot]);
    return {n, double(clusterNZero[slot]) / n, double(clusterNPos[slot]), clusterMean[slot],
            clusterVar[slot]};
  }

  detail::BoundCriterion boundCriterion() const {
    return zi ? detail::BoundCriterion::ZeroInflated : detail::BoundCriterion::Gaussian;
  }

  // A cluster's statistics as the criterion reads them.
  struct Summary {
    ClusterCount n, nZero, nPos;
    double mean, var, p0;
  };
  // The union of two clusters; its zero proportion only when withP0, since
  // the criterion derives it from the counts.
  static Summary pool(const Summary& s1, const Summary& s2, bool withP0);
  Summary summary(int slot) const { return slotCriteria[std::size_t(slot)].summary; }
  // What the criterion reads of a slot, in one cache line: the indexed loop
  // meets slots at random, where seven arrays cost seven misses a criterion.
  // A copy of the arrays, written wherever they are.
  struct alignas(64) SlotCriterion {
    Summary summary;
    double ownTerm;
  };
  HugePageVector<SlotCriterion> slotCriteria;
  void storeSlotCriterion(int slot) {
    slotCriteria[std::size_t(slot)] = {{clusterSize[slot], clusterNZero[slot], clusterNPos[slot],
                                        clusterMean[slot], clusterVar[slot], clusterP0[slot]},
                                       ownTerms[std::size_t(slot)]};
  }
  static double ownTerm(const Summary& s, bool zi);

  // k * mylog(1 - p0) + z * mylog(p0) by (n, z, k): two of the three logarithms
  // of a pooled log-likelihood depend on integer counts only, and few
  // distinct counts occur. A direct-mapped cache of exact values per thread
  // (thread t's at countTerms[t * kCountTermSlots]), so that no thread
  // reads an entry another is writing.
  struct CountTerm {
    ClusterCount n = -1;
    ClusterCount nZero = -1;
    ClusterCount nPos = -1;
    double value = 0.0;
  };
  static constexpr std::size_t kCountTermSlots = 4096;
  // Multipliers of the slot hash of (nZero, nPos): Knuth's multiplicative
  // constant and a small odd one, so that neighbouring counts spread.
  static constexpr std::size_t kZeroCountHash = 2654435761u;
  static constexpr std::size_t kNonZeroCountHash = 40503u;
  std::vector<CountTerm> countTerms;
  // Computes the count term of s into entry; seldom needed, so out of line.
  static void fillCountTerm(CountTerm& entry, const Summary& s);

  // 0.5 * log(2 * pi)
  static constexpr double kHalfLog2Pi = 0.9189385332046727;

  // loglike of a pooled cluster (zero proportion nZero / n) whose
  // logSigma = mylog(sqrtVariance(s.var)) is known, the part that depends on
  // its counts alone looked up in `cache` (the calling thread's).
  static double loglikeOfCounts(const Summary& s, double logSigma, CountTerm* cache);
  // The calling thread's count-term cache, or nullptr when it has none.
  CountTerm* threadCountTerms();

  // The criterion in stages, each a pure function of the last: the pooled
  // statistics, the logarithm of their standard deviation, the criterion.
  // A batch of pairs runs each stage over all of them in turn, so that the
  // divisions, square roots and logarithms of different pairs overlap; one
  // pair runs them in sequence. Same operations either way, same bits.
  // zi: pool(s1, s2); otherwise only the count n and the variance.
  Summary poolPair(const Summary& s1, const Summary& s2) const { return poolPair(s1, s2, zi); }
  static Summary poolPair(const Summary& s1, const Summary& s2, bool zi);
  static double logSigmaOf(const Summary& merged) { return mylog(sqrtVariance(merged.var)); }
  double criterion(const Summary& merged, double logSigma, double term1, double term2,
                   CountTerm* cache) const {
    return criterion(merged, logSigma, term1, term2, cache, zi);
  }
  static double criterion(const Summary& merged, double logSigma, double term1, double term2,
                          CountTerm* cache, bool zi);
  // out[i] = slotDistance(fixed, begin + i) with fixedFirst, else
  // slotDistance(begin + i, fixed), for slots [begin, end).
  template <bool fixedFirst>
  void slotDistances(int fixed, int begin, int end, double* out);
  // out[i] = slotDistance(others[i], fixed) where othersFirst[i], else
  // slotDistance(fixed, others[i]), for i < count.
  void slotDistancesAt(int fixed, const int* others, const bool* othersFirst, int count,
                       double* out);
  static constexpr bool kBatchesDistances = true;
  // out[i] for i < count: the criterion of `fixed` and slot other(i), the
  // other first where otherFirst(i); what both runs above compute.
  template <class Other, class OtherFirst>
  void stagedDistances(int fixed, int count, Other other, OtherFirst otherFirst, double* out);

  void poolInto(int a, int b);
  double slotDistance(int first, int second) {
    const Summary merged = poolPair(summary(first), summary(second));
    return criterion(merged, logSigmaOf(merged), slotCriteria[std::size_t(first)].ownTerm,
                     slotCriteria[std::size_t(second)].ownTerm, threadCountTerms());
  }
  void moveSlot(int from, int to);
  void CAHLiteral();

 private:
  // What Init and InitFromSums do after the statistics: the zero
  // proportions, the item copies, the own terms and the table.
  void finishLoading();
  // Each slot's own term, from its statistics, and its criterion's copy.
  void storeOwnTerms();
  void release();
  void allocate();
};

// The criterion runs once per pair: its parts are defined here so that they
// inline into the loops over pairs.

inline double hclustZI::loglike(ClusterCount n, ClusterCount nZero, ClusterCount nPos, double var,
                                double p0) {
  (void)n;
  double k = double(nPos), z = double(nZero);
  double sigma = sqrtVariance(var);
  if (p0 == 0.0) return -k * mylog(sigma) - kHalfLog2Pi * k - 0.5 * k;
  if (p0 == 1.0) return 0.0;
  return k * mylog(1.0 - p0) + z * mylog(p0) - k * mylog(sigma) - kHalfLog2Pi * k - 0.5 * k;
}

inline hclustZI::CountTerm* hclustZI::threadCountTerms() {
  // A thread without a cache of its own (a team larger than the threads the
  // engine was set to) works uncached: the same values.
  const std::size_t first = std::size_t(threadIndex()) * kCountTermSlots;
  return first < countTerms.size() ? &countTerms[first] : nullptr;
}

inline double hclustZI::loglikeOfCounts(const Summary& s, double logSigma, CountTerm* cache) {
  // The zero proportion of a pooled cluster is nZero / n; its cases follow
  // from the integer counts, so the division is done only when a count term
  // is not yet known.
  double k = double(s.nPos);
  if (s.n > 0 && s.nZero == s.n) return 0.0;
  // loglike's left-to-right sums, with p0 = 0 or its first two terms
  // looked up.
  if (s.n > 0 && s.nZero == 0) return -k * logSigma - kHalfLog2Pi * k - 0.5 * k;
  std::size_t slot = (std::size_t(s.nZero) * kZeroCountHash +
                      std::size_t(s.nPos) * kNonZeroCountHash) &
                     (kCountTermSlots - 1);
  CountTerm scratch;
  CountTerm& entry = cache != nullptr ? cache[slot] : scratch;
  if (entry.nZero != s.nZero || entry.nPos != s.nPos || entry.n != s.n) fillCountTerm(entry, s);
  return entry.value - k * logSigma - kHalfLog2Pi * k - 0.5 * k;
}

inline hclustZI::Summary hclustZI::pool(const Summary& s1, const Summary& s2, bool withP0) {
  // Weighted by the non-zero counts: the moments cover non-zero values.
  const ClusterMoments u = poolClusters({s1.n, s1.nZero, s1.nPos, s1.mean, s1.var},
                                        {s2.n, s2.nZero, s2.nPos, s2.mean, s2.var});
  Summary s{u.n, u.nZero, u.nPos, u.mean, u.var, 0.0};
  s.p0 = withP0 ? double(s.nZero) / double(s.n) : std::nan("");
  return s;
}

inline hclustZI::Summary hclustZI::poolPair(const Summary& s1, const Summary& s2, bool zi) {
  if (zi) return pool(s1, s2, false);
  // hclust's criterion: the weights are the total counts.
  Summary merged;
  merged.n = s1.n + s2.n;
  merged.var = poolMoments(double(s1.n), s1.mean, s1.var, double(s2.n), s2.mean, s2.var,
                           double(merged.n))
                   .var;
  return merged;
}

inline double hclustZI::criterion(const Summary& merged, double logSigma, double term1,
                                  double term2, CountTerm* cache, bool zi) {
  if (zi) return snapToZero((term1 + term2) - loglikeOfCounts(merged, logSigma, cache));
  return snapToZero(hclust::criterionFromLog(double(merged.n), logSigma, term1, term2));
}

template <class Other, class OtherFirst>
void hclustZI::stagedDistances(int fixed, int count, Other other, OtherFirst otherFirst,
                               double* out) {
  constexpr int kBatch = 8;
  const Summary f = summary(fixed);
  const double fixedTerm = slotCriteria[std::size_t(fixed)].ownTerm;
  CountTerm* cache = threadCountTerms();
  for (int c = 0; c < count; c += kBatch) {
    const int runLength = count - c < kBatch ? count - c : kBatch;
    Summary merged[kBatch];
    double logSigma[kBatch];
    for (int j = 0; j < runLength; ++j)
      merged[j] = otherFirst(c + j) ? poolPair(summary(other(c + j)), f)
                                    : poolPair(f, summary(other(c + j)));
    double sigma[kBatch];
    for (int j = 0; j < runLength; ++j) sigma[j] = sqrtVariance(merged[j].var);
    mylogRun(sigma, logSigma, runLength);
    for (int j = 0; j < runLength; ++j) {
      const double otherTerm = slotCriteria[std::size_t(other(c + j))].ownTerm;
      out[c + j] = otherFirst(c + j)
                       ? criterion(merged[j], logSigma[j], otherTerm, fixedTerm, cache)
                       : criterion(merged[j], logSigma[j], fixedTerm, otherTerm, cache);
    }
  }
}

template <bool fixedFirst>
void hclustZI::slotDistances(int fixed, int begin, int end, double* out) {
  stagedDistances(
      fixed, end - begin, [begin](int i) { return begin + i; }, [](int) { return !fixedFirst; },
      out);
}

inline void hclustZI::slotDistancesAt(int fixed, const int* others, const bool* othersFirst,
                                      int count, double* out) {
  stagedDistances(
      fixed, count, [others](int i) { return others[i]; },
      [othersFirst](int i) { return othersFirst[i]; }, out);
}

#endif
