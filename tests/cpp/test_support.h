// Shared by the tests and the fuzz driver: the console of the test builds,
// bitwise comparison of doubles, random inputs and merge-table checks.
#ifndef KORVANTHEL_TEST_SUPPORT_H
#define KORVANTHEL_TEST_SUPPORT_H

#include <Eigen/Dense>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "driver.h"
#include "threadPolicy.h"

// Keeps everything written to it, so that console output can be checked.
class CapturingConsole : public Console {
 public:
  void write(const std::string& text) override { text_ += text; }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// The console the test builds install as every engine's default, as its
// concrete type.
CapturingConsole& testConsole();

// The test builds force teams of the threads asked for (test_support.cpp);
// a test of the policy's own caps turns that off for its lifetime only, so
// that a failed assertion cannot leave it off for the tests after it.
class ForcedTeams {
 public:
  explicit ForcedTeams(bool forced) : previous_(requestedTeamsForced()) {
    forceRequestedTeams(forced);
  }
  ~ForcedTeams() { forceRequestedTeams(previous_); }
  ForcedTeams(const ForcedTeams&) = delete;
  ForcedTeams& operator=(const ForcedTeams&) = delete;

 private:
  bool previous_;
};

// The options lrclust(zi = zi, reorder = reorder) runs with.
inline ClusteringOptions clusteringOptions(bool zi, bool reorder) {
  ClusteringOptions options;
  options.criterion = zi ? Criterion::ZeroInflated : Criterion::Gaussian;
  options.leafOrder = reorder ? LeafOrder::Reordered : LeafOrder::Merges;
  return options;
}

// runClustering into separate objects.
inline void runClustering(const double* x, int dim, int perItem, bool zi, bool reorder,
                          double* diss, Eigen::VectorXd& height, Eigen::MatrixXi& merge,
                          Eigen::VectorXi& order, Console* console) {
  ClusteringResult result;
  result.allocateDiss = [diss](std::size_t) { return diss; };
  runClustering(x, dim, perItem, clusteringOptions(zi, reorder), result, console);
  height = std::move(result.height);
  merge = std::move(result.merge);
  order = std::move(result.order);
}

inline std::uint64_t bitsOf(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bit patterns (so +0.0 differs from -0.0), except that any two NaNs
// count as equal: which NaN an operation yields is not part of the contract.
inline bool sameValue(double x, double y) {
  if (x != x && y != y) return true;
  return bitsOf(x) == bitsOf(y);
}

// Index of the first entry where the two sequences differ by sameValue, or
// -1 when they agree everywhere.
long firstDifference(const double* x, const double* y, long n);

// Items as blocks of consecutive values of x; item i owns
// x[offsets[i]] .. x[offsets[i+1]-1].
struct Items {
  int dim = 0;
  std::vector<double> x;
  std::vector<int> offsets;
  int nObs() const { return int(x.size()); }
};

// Which kinds of awkward input random items may contain.
struct ItemMix {
  bool nonFinite = true;     // NaN, +-Inf
  bool zeros = true;         // exact zeros, +0.0 and -0.0, and all-zero items
  bool extremes = true;      // 1e300, 1e-300 and the like
  bool emptyItems = true;    // items without observations (variable lengths only)
};

// dim items. perItem >= 0 gives every item that many values; perItem < 0
// gives each item a random length 0 .. -perItem. Items are drawn from a
// mixture: Gaussian noise at random scales, small integers (heavy ties),
// copies of earlier items, constant items, all-zero items, items with NaN or
// an infinity, items with huge or tiny values.
Items randomItems(std::mt19937_64& rng, int dim, int perItem, const ItemMix& mix = ItemMix());

// Offsets 0, perItem, 2*perItem, ... dim*perItem.
std::vector<int> regularOffsets(int dim, int perItem);

// Items for the agglomeration loops, of kind 0..4: the random mixture above
// (NaN, infinities, zeros, empty items, extremes) with regular and with
// varying lengths, small integers with many exact ties, copies of a few
// patterns (ties at every step), and negative-binomial-like counts of mean
// 2 in 20 values (most items distinct, a few with non-zero values all
// equal).
Items loopItems(std::mt19937_64& rng, int kind, int dim);

// Items with the given values, one vector per item.
Items blocks(const std::vector<std::vector<double>>& values);

// Uniform integer in [lo, hi].
int uniformInt(std::mt19937_64& rng, int lo, int hi);

// A random complete merge table of dim items: random pairs of the clusters
// still open are joined, with random column order in every row.
Eigen::MatrixXi randomMergeTable(std::mt19937_64& rng, int dim);

// Empty when merge is a complete, consistent table of dim items: every item
// -dim .. -1 exactly once, every step 1 .. dim-2 exactly once and only in a
// later row. Otherwise a description of the first fault.
std::string mergeTableFault(const Eigen::MatrixXi& merge, int dim);

// Empty when b equals a up to exchanges of the two entries within rows.
std::string rowsEqualUpToExchange(const Eigen::MatrixXi& a, const Eigen::MatrixXi& b);

#endif
