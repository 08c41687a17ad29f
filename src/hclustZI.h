// Zero-inflated engine: exact zeros of a cluster are counted apart and a
// cluster's likelihood is a Bernoulli share of zeros times a Gaussian for its
// non-zero values. The means and variances kept here cover the non-zero
// observations only; the sizes count all observations. With zi clear the
// Gaussian criterion is applied to the total counts and those non-zero
// statistics.
#ifndef KORVANTHEL_HCLUSTZI_H
#define KORVANTHEL_HCLUSTZI_H

#include "hclust.h"

class hclustZI : public hclust {
 public:
  hclustZI(int nObs, int dim, int nClusters, bool zi);
  ~hclustZI();
  hclustZI(const hclustZI&) = delete;
  hclustZI& operator=(const hclustZI&) = delete;

  double loglike(int n, int nZero, int nPos, double var, double p0);
  double distance(int n1, int nZero1, int nPos1, double mean1, double var1, double p01, int n2,
                  int nZero2, int nPos2, double mean2, double var2, double p02, bool zi);
  void Init(double* x, int* itemOffsets);
  void CAH();

  bool zi;
  double* clusterP0;
  int* clusterNZero;
  int* clusterNPos;
  double* itemP0;
  int* itemNZero;
  int* itemNPos;

 protected:
  friend class hclustOriginal;

  // A cluster's statistics as the criterion reads them.
  struct Summary {
    int n, nZero, nPos;
    double mean, var, p0;
  };
  // The union of two clusters; its zero proportion only when withP0, since
  // the criterion derives it from the counts.
  static Summary pool(const Summary& s1, const Summary& s2, bool withP0);
  Summary summary(int slot) const {
    return {clusterSize[slot], clusterNZero[slot], clusterNPos[slot],
            clusterMean[slot], clusterVar[slot],   clusterP0[slot]};
  }
  // The criterion for two clusters whose own terms (log-likelihood with zi,
  // n * mylog(sd) without) are known.
  double distanceFromTerms(const Summary& s1, double term1, const Summary& s2, double term2,
                           bool zi);
  double ownTerm(const Summary& s, bool zi);

  // loglike of a pooled cluster (zero proportion nZero / n), the part that
  // depends on its counts alone looked up in countTerms.
  double loglikeOfCounts(const Summary& s);

  // k * mylog(1 - p0) + z * mylog(p0) by (n, z, k): two of the three logarithms
  // of a pooled log-likelihood depend on integer counts only, and few
  // distinct counts occur. A direct-mapped cache of exact values.
  struct CountTerm {
    int n = -1;
    int nZero = -1;
    int nPos = -1;
    double value = 0.0;
  };
  static constexpr std::size_t kCountTermSlots = 4096;
  std::vector<CountTerm> countTerms;

  void poolInto(int a, int b);
  double mergedDistance(int other, int merged) { return pairDistance(other, merged); }
  double pairDistance(int first, int second) {
    return distanceFromTerms(summary(first), ownTerms[first], summary(second),
                             ownTerms[second], zi);
  }
  void moveSlot(int from, int to);
  void CAHLiteral() { agglomerate(*this, true); }

 private:
  void release();
};

#endif
