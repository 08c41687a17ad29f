// The R glue: the .Call entry points (resolved by R by name), the console of
// an R session, and the conversions between R's objects and the driver's
// types. Everything in the package that touches R is here; failures become
// R conditions through Rcpp's translation.
#include <RcppEigen.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "console.h"
#include "driver.h"

namespace {

// Console of an R session for one clustering: user interrupts unwind as
// Rcpp's interrupt exception, and an optional progress bar in the manner of
// utils::txtProgressBar(style = 3), redrawn at most five times a second.
class SessionConsole : public Console {
 public:
  explicit SessionConsole(bool showProgress) : showProgress_(showProgress) {}
  ~SessionConsole() override {
    if (drawn_) Rprintf("\n");
  }
  void write(const std::string& text) override { Rprintf("%s", text.c_str()); }
  void checkInterrupt() override { Rcpp::checkUserInterrupt(); }
  void progress(Phase phase, double done) override {
    if (!showProgress_) return;
    // Loading the table is the first half of the work, the merges the second.
    double overall = phase == Phase::Distances ? 0.5 * done : 0.5 + 0.5 * done;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && overall < 1.0 && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    drawn_ = true;
    const int width = 50;
    int filled = int(overall * width + 0.5);
    std::string bar(std::size_t(filled), '=');
    bar.append(std::size_t(width - filled), ' ');
    Rprintf("\r  |%s| %3d%%", bar.c_str(), int(overall * 100.0 + 0.5));
    R_FlushConsole();
  }

 private:
  static constexpr std::chrono::milliseconds kRedrawInterval{200};
  bool showProgress_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Allocates an R matrix; an R allocation error unwinds the C++ frames first.
SEXP allocateInR(SEXPTYPE type, int rows, int cols) {
  return Rcpp::unwindProtect([&] { return Rf_allocMatrix(type, rows, cols); });
}

// Negative values become +0; NaN and -0 stay.
void negativeToZero(double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = values[i] < 0.0 ? 0.0 : values[i];
}

// The result list "diss", "height", "merge", "order" of one clustering. With
// negativeAsZero the negative heights and dissimilarities, which a loss of
// log-likelihood between fitted clusters cannot be but rounding can make,
// are reported as 0, after the leaves were laid out from the literal values.
Rcpp::List clusteringList(const Eigen::Map<Eigen::VectorXd>& x, int dim, int perItem,
                          const ClusteringOptions& options, bool showProgress,
                          bool negativeAsZero = false) {
  checkMemory(requiredBytes(dim, perItem, options));
  // "diss" is filled in place in R's memory, every entry written once: no
  // second n x n copy exists.
  Rcpp::NumericMatrix diss(allocateInR(REALSXP, dim, dim));
  ClusteringResult result;
  result.diss = diss.begin();
  {
    SessionConsole console(showProgress);
    runClustering(x.data(), dim, perItem, options, result, &console);
  }
  if (negativeAsZero) {
    negativeToZero(diss.begin(), std::size_t(dim) * std::size_t(dim));
    negativeToZero(result.height.data(), std::size_t(result.height.size()));
  }
  return Rcpp::List::create(Rcpp::Named("diss") = diss, Rcpp::Named("height") = result.height,
                            Rcpp::Named("merge") = result.merge,
                            Rcpp::Named("order") = result.order);
}

// The names by which R's code chooses the criterion and the leaf order (in
// R/internals.R: criterionName() and leafOrderName()).
Criterion criterionNamed(const std::string& name) {
  if (name == "zero-inflated") return Criterion::ZeroInflated;
  if (name == "gaussian") return Criterion::Gaussian;
  throw std::invalid_argument("unknown criterion '" + name + "'");
}

LeafOrder leafOrderNamed(const std::string& name) {
  if (name == "merges") return LeafOrder::Merges;
  if (name == "reordered") return LeafOrder::Reordered;
  throw std::invalid_argument("unknown leaf order '" + name + "'");
}

// The data arguments every clustering takes, converted.
struct ItemData {
  Eigen::Map<Eigen::VectorXd> x;
  int dim;
  int perItem;
};

// Converts (x, dim, perItem) the last first, as every entry point converts
// its arguments, and checks them against the driver's limits.
ItemData itemData(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP) {
  int perItem = Rcpp::as<int>(perItemSEXP);
  int dim = Rcpp::as<int>(dimSEXP);
  ItemData items{Rcpp::as<Eigen::Map<Eigen::VectorXd> >(xSEXP), dim, perItem};
  checkLimits(dim, perItem, items.x.size());
  return items;
}

}  // namespace

Rcpp::List Cpp_hclust(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, bool zi,
                      bool reorder) {
  ClusteringOptions options;
  options.criterion = zi ? Criterion::ZeroInflated : Criterion::Gaussian;
  options.leafOrder = reorder ? LeafOrder::Reordered : LeafOrder::Merges;
  return clusteringList(x, dim, perItem, options, false);
}

// "mean", "sd", "proportion", "size", "cluster" (the Ward partition) and
// "nearest" (the best-fitting centre of each item) of a Ward mixture.
Rcpp::List Cpp_ward(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, int nClusters) {
  checkMemory(requiredWardBytes(dim, perItem, nClusters));
  WardMixture mixture;
  {
    SessionConsole console(false);
    mixture = runWardMixture(x.data(), dim, perItem, nClusters, &console);
  }
  return Rcpp::List::create(
      Rcpp::Named("mean") = mixture.mean, Rcpp::Named("sd") = mixture.sd,
      Rcpp::Named("proportion") = mixture.proportion, Rcpp::Named("size") = mixture.size,
      Rcpp::Named("cluster") = mixture.cluster, Rcpp::Named("nearest") = mixture.membership);
}

// The clustering as the specification of the library fixes it: five
// arguments, converted the last first, so that when several are bad the
// error of the later one is reported.
extern "C" SEXP Korvanthel_Cpp_hclust(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP ziSEXP,
                                      SEXP reorderSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  bool reorder = Rcpp::as<bool>(reorderSEXP);
  bool zi = Rcpp::as<bool>(ziSEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP);
  result = Cpp_hclust(items.x, items.dim, items.perItem, zi, reorder);
  return result;
  END_RCPP
}

// lrclust()'s clustering: the choices come as a named list of settings
// ("criterion", "leafOrder", "progress"), so that a new choice is a new
// member rather than a new argument.
extern "C" SEXP Korvanthel_lrclust(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                   SEXP settingsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  Rcpp::List settings(settingsSEXP);
  ClusteringOptions options;
  options.criterion = criterionNamed(Rcpp::as<std::string>(settings["criterion"]));
  options.leafOrder = leafOrderNamed(Rcpp::as<std::string>(settings["leafOrder"]));
  bool showProgress = Rcpp::as<bool>(settings["progress"]);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP);
  result = clusteringList(items.x, items.dim, items.perItem, options, showProgress, true);
  return result;
  END_RCPP
}

// Ward clustering down to nClusters clusters and its mixture parameters.
extern "C" SEXP Korvanthel_Cpp_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                    SEXP nClustersSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP);
  checkClusterCount(nClusters, items.dim);
  result = Cpp_ward(items.x, items.dim, items.perItem, nClusters);
  return result;
  END_RCPP
}

// The bytes the memory check compares with what the process can obtain:
// c(needed, obtainable), for a clustering ("lrclust") or a Ward mixture
// ("ward") of dim items of perItem values, so that R's messages quote the
// figure the check used.
extern "C" SEXP Korvanthel_memory(SEXP whatSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                  SEXP nClustersSEXP) {
  BEGIN_RCPP
  std::string what = Rcpp::as<std::string>(whatSEXP);
  double dim = Rcpp::as<double>(dimSEXP), perItem = Rcpp::as<double>(perItemSEXP);
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  if (!(dim >= 0 && dim <= 2147483647.0 && perItem >= 0 && perItem <= 2147483647.0))
    throw std::invalid_argument("'dim' and 'perItem' must be counts");
  double needed = 0.0;
  if (what == "lrclust") {
    needed = requiredBytes(int(dim), int(perItem));
  } else if (what == "ward") {
    needed = requiredWardBytes(int(dim), int(perItem), nClusters);
  } else {
    throw std::invalid_argument("unknown clustering '" + what + "'");
  }
  return Rcpp::NumericVector::create(needed, obtainableBytes());
  END_RCPP
}
