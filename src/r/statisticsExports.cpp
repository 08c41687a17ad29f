// The .Call entry points through which R reads what the criterion sees of
// dense items, pools clusters along a tree and over groups, and takes the
// criterion of merges (R/itemSums.R, R/cutData.R, R/cutPlacement.R,
// R/itemStats.R): the core's sums, shapes, pooling and criterion, so that R
// never forms them again.
#include "exactArithmetic.h"  // first: see there

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cutStatistics.h"
#include "hclustZI.h"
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

// What the criterion sees of each item of sums (a list as itemSumsList
// gives it), the rounding variance of `resolution` added (0: none).
extern "C" SEXP Korvanthel_itemMoments(SEXP sumsSEXP, SEXP resolutionSEXP) {
  BEGIN_RCPP
  const ItemSums sums = itemSumsFrom(sumsSEXP);
  const int items = sums.items();
  const double resolution = Rcpp::as<double>(resolutionSEXP);
  const double roundingVariance = resolution > 0.0 ? roundingVarianceOf(resolution) : 0.0;
  std::vector<ClusterMoments> moments(static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) moments[std::size_t(i)] = itemMoments(sums, i, roundingVariance);
  return clustersList(moments);
  END_RCPP
}

// The loss of each step of a tree (left and right 1-based nodes as for
// Korvanthel_poolAlongTree, nodes the 2n - 1 nodes it gives) by the
// criterion (zi: zero-inflated, else Gaussian), as treeLosses takes it.
extern "C" SEXP Korvanthel_treeLosses(SEXP nodesSEXP, SEXP leftSEXP, SEXP rightSEXP,
                                      SEXP ziSEXP) {
  BEGIN_RCPP
  const std::vector<ClusterMoments> nodes = clustersFrom(nodesSEXP);
  Rcpp::IntegerVector leftR(leftSEXP), rightR(rightSEXP);
  const bool zi = Rcpp::as<bool>(ziSEXP);
  std::vector<int> left(leftR.begin(), leftR.end()), right(rightR.begin(), rightR.end());
  for (int& node : left) --node;
  for (int& node : right) --node;
  const int n = int((nodes.size() + 1) / 2);
  return Rcpp::wrap(treeLosses(nodes, left, right, n, zi));
  END_RCPP
}

// Group g's union of the items (list as clustersFrom reads it) whose group
// is g, for g = 1..groups; items of group NA are in none.
extern "C" SEXP Korvanthel_poolGroups(SEXP itemsSEXP, SEXP groupSEXP, SEXP groupsSEXP) {
  BEGIN_RCPP
  const std::vector<ClusterMoments> items = clustersFrom(itemsSEXP);
  Rcpp::IntegerVector groupR(groupSEXP);
  const int groups = Rcpp::as<int>(groupsSEXP);
  if (std::size_t(groupR.size()) != items.size())
    throw std::invalid_argument("'groups' must hold one entry per item");
  std::vector<int> group(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    group[i] = groupR[R_xlen_t(i)] == NA_INTEGER ? -1 : groupR[R_xlen_t(i)] - 1;
  return clustersList(poolGroups(items, group, groups));
  END_RCPP
}

// For each of items, the group (1-based, NA when no loss is a number) whose
// merge with it loses the least, as closestGroup chooses.
extern "C" SEXP Korvanthel_closestGroups(SEXP groupsSEXP, SEXP itemsSEXP, SEXP ziSEXP) {
  BEGIN_RCPP
  const std::vector<ClusterMoments> groups = clustersFrom(groupsSEXP),
                                    items = clustersFrom(itemsSEXP);
  const bool zi = Rcpp::as<bool>(ziSEXP);
  Rcpp::IntegerVector closest(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int g = closestGroup(groups, items[i], zi);
    closest[R_xlen_t(i)] = g < 0 ? NA_INTEGER : g + 1;
  }
  return closest;
  END_RCPP
}
