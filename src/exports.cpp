// The .Call entry points: argument conversion and translation of C++
// failures into R conditions, nothing else. Resolved by R by name.
#include <RcppEigen.h>

#include "console.h"
#include "driver.h"

namespace {

class RConsole : public Console {
 public:
  void write(const std::string& text) override { Rprintf("%s", text.c_str()); }
};

}  // namespace

Console& defaultConsole() {
  static RConsole console;
  return console;
}

namespace {

// Converts the five arguments, the last first, checks the driver's limits and
// runs one clustering. Conversion failures throw Rcpp's exceptions.
SEXP clusterFromR(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP ziSEXP, SEXP reorderSEXP,
                  bool showProgress) {
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  // Converted one by one so that the order is fixed: when several are bad,
  // the error of the later argument is the one reported.
  bool reorder = Rcpp::as<bool>(reorderSEXP);
  bool zi = Rcpp::as<bool>(ziSEXP);
  int perItem = Rcpp::as<int>(perItemSEXP);
  int dim = Rcpp::as<int>(dimSEXP);
  Eigen::Map<Eigen::VectorXd> x = Rcpp::as<Eigen::Map<Eigen::VectorXd> >(xSEXP);
  checkLimits(dim, perItem, x.size());
  result = Cpp_hclust(x, dim, perItem, zi, reorder, showProgress);
  return result;
}

}  // namespace

extern "C" SEXP Korvanthel_Cpp_hclust(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP ziSEXP,
                                      SEXP reorderSEXP) {
  BEGIN_RCPP
  return clusterFromR(xSEXP, dimSEXP, perItemSEXP, ziSEXP, reorderSEXP, false);
  END_RCPP
}

// The same clustering with a progress bar on R's console.
extern "C" SEXP Korvanthel_Cpp_hclust_progress(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                               SEXP ziSEXP, SEXP reorderSEXP) {
  BEGIN_RCPP
  return clusterFromR(xSEXP, dimSEXP, perItemSEXP, ziSEXP, reorderSEXP, true);
  END_RCPP
}

// Ward clustering down to nClusters clusters and its mixture parameters.
extern "C" SEXP Korvanthel_Cpp_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                    SEXP nClustersSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  int perItem = Rcpp::as<int>(perItemSEXP);
  int dim = Rcpp::as<int>(dimSEXP);
  Eigen::Map<Eigen::VectorXd> x = Rcpp::as<Eigen::Map<Eigen::VectorXd> >(xSEXP);
  checkLimits(dim, perItem, x.size());
  checkClusterCount(nClusters, dim);
  result = Cpp_ward(x, dim, perItem, nClusters);
  return result;
  END_RCPP
}
