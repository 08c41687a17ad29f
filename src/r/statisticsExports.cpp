// The .Call entry points through which R reads what the criterion sees of
// dense items and pools clusters along a tree (R/itemSums.R, R/cutData.R):
// the core's sums, shapes and pooling, so that R never forms them again.
#include "exactArithmetic.h"  // first: see there

#include <Rcpp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "rowShape.h"
#include "sessionConsole.h"
#include "statistics.h"
#include "statisticsLists.h"

namespace {

// The dense blocks of Korvanthel_itemSums: dim blocks of perItem doubles.
const double* denseBlocks(SEXP valuesSEXP, int dim, int perItem) {
  if (TYPEOF(valuesSEXP) != REALSXP) throw std::invalid_argument("'x' must be doubles");
  if (dim < 0 || perItem < 0 || double(XLENGTH(valuesSEXP)) != double(dim) * double(perItem))
    throw std::invalid_argument("'x' must hold dim blocks of perItem values");
  return REAL(valuesSEXP);
}

// Clusters from an R list of "n", "z", "k", "mean" and "var", each one
// entry per cluster (counts as doubles or integers).
std::vector<ClusterMoments> clustersFrom(SEXP listSEXP) {
  Rcpp::List list(listSEXP);
  Rcpp::NumericVector n = list["n"], z = list["z"], k = list["k"], mean = list["mean"],
                      var = list["var"];
  const R_xlen_t count = n.size();
  if (z.size() != count || k.size() != count || mean.size() != count || var.size() != count)
    throw std::invalid_argument("the statistics must hold one entry per cluster each");
  std::vector<ClusterMoments> clusters(static_cast<std::size_t>(count));
  for (R_xlen_t i = 0; i < count; ++i)
    clusters[std::size_t(i)] = {ClusterCount(n[i]), ClusterCount(z[i]), ClusterCount(k[i]),
                                mean[i], var[i]};
  return clusters;
}

// The same list back, counts as doubles: a cluster's can pass R's integers.
Rcpp::List clustersList(const std::vector<ClusterMoments>& clusters) {
  const std::size_t count = clusters.size();
  Rcpp::NumericVector n(count), z(count), k(count), mean(count), var(count);
  for (std::size_t i = 0; i < count; ++i) {
    n[i] = double(clusters[i].n);
    z[i] = double(clusters[i].nZero);
    k[i] = double(clusters[i].nPos);
    mean[i] = clusters[i].mean;
    var[i] = clusters[i].var;
  }
  return Rcpp::List::create(Rcpp::Named("n") = n, Rcpp::Named("z") = z, Rcpp::Named("k") = k,
                            Rcpp::Named("mean") = mean, Rcpp::Named("var") = var);
}

}  // namespace

// The sums of dense items (x: dim blocks of perItem doubles), as
// Korvanthel_sparseSums gives those of sparse rows.
extern "C" SEXP Korvanthel_itemSums(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP) {
  BEGIN_RCPP
  const int dim = Rcpp::as<int>(dimSEXP), perItem = Rcpp::as<int>(perItemSEXP);
  const double* x = denseBlocks(xSEXP, dim, perItem);
  // Polls for interrupts and shows no bar: these passes are short beside a
  // clustering.
  SessionConsole console(false);
  return itemSumsList(itemSumsOfBlocks(x, dim, perItem, &console));
  END_RCPP
}

// The shape of dense items for the given means, as Korvanthel_sparseRowShape
// gives that of sparse rows.
extern "C" SEXP Korvanthel_itemShape(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                     SEXP meanSEXP) {
  BEGIN_RCPP
  const int dim = Rcpp::as<int>(dimSEXP), perItem = Rcpp::as<int>(perItemSEXP);
  const double* x = denseBlocks(xSEXP, dim, perItem);
  Rcpp::NumericVector mean(meanSEXP);
  if (mean.size() != dim) throw std::invalid_argument("'mean' must hold one value per item");
  SessionConsole console(false);
  return rowShapeList(rowShapeOfBlocks(x, dim, perItem, mean.begin(), &console));
  END_RCPP
}

// The statistics of every node of a tree: items (list as clustersFrom reads
// it) where members is TRUE, empty clusters elsewhere, then the union of
// nodes left[s] and right[s] (1-based: items 1..n, step s's cluster n + s).
extern "C" SEXP Korvanthel_poolAlongTree(SEXP itemsSEXP, SEXP membersSEXP, SEXP leftSEXP,
                                         SEXP rightSEXP) {
  BEGIN_RCPP
  const std::vector<ClusterMoments> items = clustersFrom(itemsSEXP);
  Rcpp::LogicalVector memberFlags(membersSEXP);
  Rcpp::IntegerVector leftR(leftSEXP), rightR(rightSEXP);
  std::vector<char> members(static_cast<std::size_t>(memberFlags.size()));
  for (R_xlen_t i = 0; i < memberFlags.size(); ++i) members[std::size_t(i)] = memberFlags[i] == TRUE;
  std::vector<int> left(leftR.begin(), leftR.end()), right(rightR.begin(), rightR.end());
  for (int& node : left) --node;
  for (int& node : right) --node;
  SessionConsole console(false);
  return clustersList(poolAlongTree(items, members, left, right, &console));
  END_RCPP
}

// The unions of the clusters a[i] and b[i], pairwise.
extern "C" SEXP Korvanthel_poolClusters(SEXP aSEXP, SEXP bSEXP) {
  BEGIN_RCPP
  const std::vector<ClusterMoments> a = clustersFrom(aSEXP), b = clustersFrom(bSEXP);
  if (a.size() != b.size()) throw std::invalid_argument("the clusters must pair up");
  std::vector<ClusterMoments> pooled(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) pooled[i] = poolClusters(a[i], b[i]);
  return clustersList(pooled);
  END_RCPP
}
