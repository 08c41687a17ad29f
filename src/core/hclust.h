// Gaussian likelihood-ratio engine: the cost of merging two clusters is the
// loss of maximised log-likelihood when one normal distribution describes
// both instead of one each. Adds the record of merges in R's convention:
// singleton -k for item k, +t for the cluster formed at step t (1-based).
#ifndef KORVANTHEL_HCLUST_H
#define KORVANTHEL_HCLUST_H

#include <vector>

#include "exactLog.h"
#include "hclustOriginal.h"

// Arguments of mylog below this magnitude count as zero ...
constexpr double kLogGuardBelow = 1e-16;
// ... and their logarithm as this, which lies below ln(1e-16) = -36.84, so
// that a standard deviation of 0 gives a finite likelihood.
constexpr double kGuardedLog = -40.0;
// Likelihood-ratio dissimilarities below this magnitude are reported as 0.
constexpr double kSnapToZeroBelow = 1e-16;

// Natural logarithm, correctly rounded (exactLog.h: the same bits on every
// system), except kGuardedLog for arguments of magnitude below
// kLogGuardBelow. Inline: the criterion takes it once or more per pair.
inline double mylog(double x) {
  if (std::fabs(x) < kLogGuardBelow) return kGuardedLog;
  return korvanthel::exactLog(x);
}

// y[i] = mylog(x[i]) for i < n, the logarithms of the run in flight together.
inline void mylogRun(const double* x, double* y, int n) {
  korvanthel::exactLogRun(x, y, n, kLogGuardBelow, kGuardedLog);
}

inline double snapToZero(double d) { return std::fabs(d) < kSnapToZeroBelow ? 0.0 : d; }

// A height as a tree reports it: a loss cannot be negative, and a negative
// one, which rounding can leave behind, is reported as 0.
inline double reportedHeight(double h) { return h < 0.0 ? 0.0 : h; }

class hclust : public hclustOriginal {
 public:
  hclust(int nObs, int dim, int nClusters, double* tableInMatrix = nullptr);
  hclust(int nObs, int dim, int nClusters, WithoutTable);
  ~hclust();
  hclust(const hclust&) = delete;
  hclust& operator=(const hclust&) = delete;

  double** getDist() { return dist; }
  int getDim() { return dim; }
  double** getMerge() { return merge; }
  double* getHeight() { return height; }

  double distance(int n1, double mean1, double var1, int n2, double mean2, double var2);
  void Init(double* x, int* itemOffsets);
  // Init for items given by their sums (see hclustOriginal::InitFromSums).
  void InitFromSums(const ItemSums& sums);
  void CAH();
  void resetToItems();
  // As hclustOriginal::pairDistance, by this engine's criterion.
  double pairDistance(int later, int earlier) { return slotDistance(later, earlier); }

  // Bytes the arrays of an engine of this class take, its base included.
  static double footprint(double nObs, int dim, int nClusters);

  int perItem;
  double* height = nullptr;
  double** merge = nullptr;
  std::vector<int> labels;
  int* lastStep = nullptr;

 protected:
  // The base fills the table and the loop merges through the hooks below.
  friend class hclustOriginal;
  template <class Engine>
  friend class Agglomerator;
  template <class Engine>
  friend class LiteralLoop;
  template <class Engine>
  friend class TableFreeLoop;
  // The index has no bound of this engine's criterion of its own (the
  // zero-inflated engine's with zi clear is the one it takes).
  static detail::BoundCriterion boundCriterion() = delete;

  // n * mylog(sd) of one cluster: the part of its log-likelihood that depends
  // on it alone, so that a pair costs one pooled term.
  static double ownTerm(ClusterCount n, double var) {
    return double(n) * mylog(sqrtVariance(var));
  }
  // The criterion of a pooled cluster of N observations whose
  // mylog(sqrtVariance) is logSigma, the two clusters' own terms at hand.
  static double criterionFromLog(double N, double logSigma, double term1, double term2) {
    return snapToZero(N * logSigma - term1 - term2);
  }
  // distance() with the two clusters' own terms already at hand.
  static double distanceFromTerms(ClusterCount n1, double mean1, double var1, double term1,
                                  ClusterCount n2, double mean2, double var2, double term2);

  // Records row `step` of merge and height from the clusters at slots a < b.
  void recordMerge(int step, int a, int b, double minimum);
  void poolInto(int a, int b);
  double slotDistance(int first, int second) {
    return distanceFromTerms(clusterSize[first], clusterMean[first], clusterVar[first],
                             ownTerms[first], clusterSize[second], clusterMean[second],
                             clusterVar[second], ownTerms[second]);
  }
  void moveSlot(int from, int to);
  void CAHLiteral();

  // ownTerm of the cluster in each slot; moves with the slots.
  std::vector<double> ownTerms;

 private:
  // What Init and InitFromSums do after the statistics: the own terms, the
  // table and the diagnostic output.
  void finishLoading();
  void release();
  void allocate();
};

// Inline, as the criterion of every pair.
inline double hclust::distanceFromTerms(ClusterCount n1, double mean1, double var1, double term1,
                                        ClusterCount n2, double mean2, double var2,
                                        double term2) {
  double N = double(n1 + n2);
  double v = poolMoments(double(n1), mean1, var1, double(n2), mean2, var2, N).var;
  return criterionFromLog(N, mylog(sqrtVariance(v)), term1, term2);
}

#endif
