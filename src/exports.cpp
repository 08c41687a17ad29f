// The R glue: the .Call entry points (resolved by R by name), the console of
// an R session, and the conversions between R's objects and the driver's
// types. Everything in the package that touches R is here; failures become
// R conditions through Rcpp's translation.
#include <RcppEigen.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>

#include "console.h"
#include "driver.h"
#include "sparse.h"

namespace {

// Console of an R session for one clustering. Polling runs R's own check,
// so that an interrupt and any R error it raises (a time limit, say)
// unwind the C++ frames and then reach R as themselves. The progress bar,
// in the manner of utils::txtProgressBar(style = 3), goes to standard
// error, where it leaves redirected output alone; it appears only once a
// run has lasted a second, and covers every phase.
class SessionConsole : public Console {
 public:
  explicit SessionConsole(bool showProgress)
      : showProgress_(showProgress), start_(std::chrono::steady_clock::now()) {}
  ~SessionConsole() override {
    if (drawn_) REprintf("\n");
  }
  void write(const std::string& text) override { Rprintf("%s", text.c_str()); }
  void checkInterrupt() override {
    Rcpp::unwindProtect([] {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  }
  void progress(Phase phase, double done) override {
    if (!showProgress_) return;
    double overall = kPhaseStart[int(phase)] + kPhaseShare[int(phase)] * done;
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < kShowAfter) return;
    if (drawn_ && overall < 1.0 && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    drawn_ = true;
    const int width = 50;
    int filled = int(overall * width + 0.5);
    std::string bar(std::size_t(filled), '=');
    bar.append(std::size_t(width - filled), ' ');
    REprintf("\r  |%s| %3d%%", bar.c_str(), int(overall * 100.0 + 0.5));
  }

 private:
  // Shares of a whole run's time, by phase, as measured on typical data.
  // lrclust's loop writes the dissimilarities in its first pass, so their
  // own phase (the original entry point's, which shows no bar) gets none.
  static constexpr double kPhaseShare[] = {0.45, 0.55, 0.0};
  static constexpr double kPhaseStart[] = {0.0, 0.45, 1.0};
  static constexpr std::chrono::milliseconds kShowAfter{1000};
  static constexpr std::chrono::milliseconds kRedrawInterval{200};
  bool showProgress_;
  std::chrono::steady_clock::time_point start_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Allocates an R vector; an R allocation error unwinds the C++ frames first.
SEXP allocateInR(DissForm form, int dim, std::size_t count) {
  return Rcpp::unwindProtect([&] {
    return form == DissForm::Matrix ? Rf_allocMatrix(REALSXP, dim, dim)
                                    : Rf_allocVector(REALSXP, R_xlen_t(count));
  });
}

// The attributes of R's dist objects, but the labels, which R adds.
void makeDist(SEXP diss, int dim) {
  Rf_setAttrib(diss, Rf_install("Size"), Rf_ScalarInteger(dim));
  Rf_setAttrib(diss, Rf_install("Diag"), Rf_ScalarLogical(FALSE));
  Rf_setAttrib(diss, Rf_install("Upper"), Rf_ScalarLogical(FALSE));
  Rf_setAttrib(diss, Rf_install("method"), Rf_mkString("likelihood ratio"));
  Rf_setAttrib(diss, R_ClassSymbol, Rf_mkString("dist"));
}

// The threads a call uses unless told otherwise: the processors the process
// may run on, no more than OMP_THREAD_LIMIT and OMP_NUM_THREADS allow, and
// 2 while R CMD check limits the cores.
int defaultThreads() {
  int threads = availableCores();
  for (const char* variable : {"OMP_THREAD_LIMIT", "OMP_NUM_THREADS"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr) {
      int limit = std::atoi(value);
      if (limit >= 1 && limit < threads) threads = limit;
    }
  }
  const char* checking = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (checking != nullptr && std::string(checking) != "false" && std::string(checking) != "FALSE")
    threads = std::min(threads, 2);
  return threads;
}

// The names by which R's code (R/sparse.R: sparseSlots()) gives the layout
// of a sparse matrix.
SparseLayout sparseLayoutNamed(const std::string& name) {
  if (name == "columns") return SparseLayout::Columns;
  if (name == "rows") return SparseLayout::Rows;
  throw std::invalid_argument("unknown sparse layout '" + name + "'");
}

SparseSlot<int> integerSlot(const SparseMatrixView& m, SEXP slot, const char* name) {
  if (TYPEOF(slot) != INTSXP) refuseSparse(m, std::string("'") + name + "' must be integers");
  return {INTEGER(slot), std::int64_t(XLENGTH(slot))};
}

// The slots of a sparse matrix as R/sparse.R hands them over: a list of
// "class", "layout" ("columns" or "rows"), "Dim", "p", "index" (the slot i
// or j) and "x" (doubles, logicals, or NULL for a pattern matrix). The view
// points into R's vectors, which the list keeps alive: nothing is copied.
SparseMatrixView sparseView(SEXP slotsSEXP) {
  Rcpp::List slots(slotsSEXP);
  SparseMatrixView m;
  m.className = Rcpp::as<std::string>(slots["class"]);
  m.layout = sparseLayoutNamed(Rcpp::as<std::string>(slots["layout"]));
  m.dims = integerSlot(m, slots["Dim"], "Dim");
  m.pointers = integerSlot(m, slots["p"], "p");
  m.indices = integerSlot(m, slots["index"], m.layout == SparseLayout::Columns ? "i" : "j");
  SEXP x = slots["x"];
  switch (TYPEOF(x)) {
    case REALSXP:
      m.values = SparseValues::Doubles;
      m.doubles = {REAL(x), std::int64_t(XLENGTH(x))};
      break;
    case LGLSXP:
      m.values = SparseValues::Logicals;
      m.logicals = {LOGICAL(x), std::int64_t(XLENGTH(x))};
      break;
    case NILSXP:
      m.values = SparseValues::Pattern;
      break;
    default:
      refuseSparse(m, "'x' must be doubles or logicals");
  }
  return m;
}

// x, dim and perItem of a clustering, converted: x is the data vector or,
// for a sparse matrix whose rows are the items, the list of its slots.
struct ItemData {
  Eigen::Map<Eigen::VectorXd> x;  // empty for a sparse matrix
  SEXP sparse;                    // R's NULL for a data vector
  int dim;
  int perItem;
  bool isSparse() const { return sparse != R_NilValue; }
};

// The per-row sums of the sparse x of items, whose clustering needs
// required(rows) bytes: that memory is checked first, from the dimensions
// alone, then the slots, in one pass; only then are the entries read.
template <class Required>
ItemSums sparseItemSums(const ItemData& items, Required required) {
  const SparseMatrixView m = sparseView(items.sparse);
  const SparseShape shape = sparseShape(m);
  if (shape.rows != items.dim || shape.columns != items.perItem)
    throw std::invalid_argument("'dim' and 'perItem' must be the dimensions of the sparse 'x'");
  checkItemCount(shape.rows);
  checkMemory(required(shape.rows));
  checkSparseEntries(m);
  SessionConsole console(false);
  return itemSumsOfRows(m, &console);
}

// The result list "diss", "height", "merge", "order" of one clustering.
Rcpp::List clusteringList(const ItemData& items, const ClusteringOptions& options,
                          bool showProgress) {
  const int dim = items.dim, perItem = items.perItem;
  ItemSums sums;
  if (items.isSparse()) {
    sums = sparseItemSums(items, [&](int rows) { return requiredBytesFromSums(rows, options); });
  } else {
    checkMemory(requiredBytes(dim, perItem, options));
  }
  // "diss" is allocated in R's memory when the driver asks for it (after its
  // working table is gone) and filled there: no second copy exists.
  Rcpp::RObject diss;
  ClusteringResult result;
  result.allocateDiss = [&](std::size_t count) {
    diss = allocateInR(options.diss, dim, count);
    return REAL(diss);
  };
  {
    SessionConsole console(showProgress);
    if (items.isSparse())
      runClustering(sums, options, result, &console);
    else
      runClustering(items.x.data(), dim, perItem, options, result, &console);
  }
  if (options.diss == DissForm::Dist) makeDist(diss, dim);
  return Rcpp::List::create(Rcpp::Named("diss") = diss, Rcpp::Named("height") = result.height,
                            Rcpp::Named("merge") = result.merge,
                            Rcpp::Named("order") = result.order);
}

// The names by which R's code chooses the criterion, the leaf order and the
// form of the dissimilarities (in R/internals.R: criterionName(),
// leafOrderName() and the values of lrclust()'s `diss`).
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

DissForm dissFormNamed(const std::string& name) {
  if (name == "matrix") return DissForm::Matrix;
  if (name == "dist") return DissForm::Dist;
  if (name == "none") return DissForm::None;
  throw std::invalid_argument("unknown form of dissimilarities '" + name + "'");
}

// A thread count from R: NULL for defaultThreads(), else at least 1.
int threadsSetting(SEXP value) {
  if (Rf_isNull(value)) return defaultThreads();
  int threads = Rcpp::as<int>(value);
  if (threads < 1) throw std::invalid_argument("'threads' must be at least 1");
  return threads;
}

// Converts (x, dim, perItem) the last first, as every entry point converts
// its arguments, and checks a data vector against the driver's limits (a
// sparse matrix is checked as its slots are read).
ItemData itemData(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, bool sparseAllowed) {
  int perItem = Rcpp::as<int>(perItemSEXP);
  int dim = Rcpp::as<int>(dimSEXP);
  if (sparseAllowed && TYPEOF(xSEXP) == VECSXP)
    return {Eigen::Map<Eigen::VectorXd>(nullptr, 0), xSEXP, dim, perItem};
  ItemData items{Rcpp::as<Eigen::Map<Eigen::VectorXd> >(xSEXP), R_NilValue, dim, perItem};
  checkLimits(dim, perItem, items.x.size());
  return items;
}

// Observations per cluster: integers, or doubles where a count passes R's
// integer range (as length() does for long vectors).
SEXP clusterSizes(const Eigen::Matrix<ClusterCount, Eigen::Dynamic, 1>& size) {
  bool fitsInteger = (size.array() <= ClusterCount(std::numeric_limits<int>::max())).all();
  if (fitsInteger) return Rcpp::wrap(Eigen::VectorXi(size.cast<int>()));
  return Rcpp::wrap(Eigen::VectorXd(size.cast<double>()));
}

// "mean", "sd", "proportion", "size", "cluster" (the Ward partition) and
// "nearest" (the best-fitting centre of each item) of a Ward mixture.
Rcpp::List wardList(const ItemData& items, int nClusters, int threads) {
  ItemSums sums;
  if (items.isSparse()) {
    sums = sparseItemSums(items,
                          [&](int rows) { return requiredWardBytesFromSums(rows, nClusters); });
  } else {
    checkMemory(requiredWardBytes(items.dim, items.perItem, nClusters));
  }
  WardMixture mixture;
  {
    SessionConsole console(false);
    mixture = items.isSparse() ? runWardMixture(sums, nClusters, threads, &console)
                               : runWardMixture(items.x.data(), items.dim, items.perItem,
                                                nClusters, threads, &console);
  }
  return Rcpp::List::create(
      Rcpp::Named("mean") = mixture.mean, Rcpp::Named("sd") = mixture.sd,
      Rcpp::Named("proportion") = mixture.proportion,
      Rcpp::Named("size") = clusterSizes(mixture.size), Rcpp::Named("cluster") = mixture.cluster,
      Rcpp::Named("nearest") = mixture.membership);
}

SEXP wardFromR(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP nClustersSEXP, int threads) {
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, true);
  checkClusterCount(nClusters, items.dim);
  result = wardList(items, nClusters, threads);
  return result;
}

}  // namespace

Rcpp::List Cpp_hclust(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, bool zi,
                      bool reorder) {
  ClusteringOptions options;
  options.criterion = zi ? Criterion::ZeroInflated : Criterion::Gaussian;
  options.leafOrder = reorder ? LeafOrder::Reordered : LeafOrder::Merges;
  options.threads = defaultThreads();
  options.agglomeration = Agglomeration::Table;
  return clusteringList({x, R_NilValue, dim, perItem}, options, false);
}

// The package's original entry point, whose five arguments stay as they
// are: converted the last first, so that when several are bad the error of
// the later one is reported.
extern "C" SEXP Korvanthel_Cpp_hclust(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP ziSEXP,
                                      SEXP reorderSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  bool reorder = Rcpp::as<bool>(reorderSEXP);
  bool zi = Rcpp::as<bool>(ziSEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, false);
  result = Cpp_hclust(items.x, items.dim, items.perItem, zi, reorder);
  return result;
  END_RCPP
}

// lrclust()'s clustering: the choices come as a named list of settings
// ("criterion", "leafOrder", "diss", "threads" (NULL for the default),
// "progress"), so that a new choice is a new member rather than a new
// argument. x is the data vector or the slots of a sparse matrix (see
// sparseView()).
extern "C" SEXP Korvanthel_lrclust(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                   SEXP settingsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  Rcpp::List settings(settingsSEXP);
  ClusteringOptions options;
  options.criterion = criterionNamed(Rcpp::as<std::string>(settings["criterion"]));
  options.leafOrder = leafOrderNamed(Rcpp::as<std::string>(settings["leafOrder"]));
  options.diss = dissFormNamed(Rcpp::as<std::string>(settings["diss"]));
  options.threads = threadsSetting(settings["threads"]);
  // A loss of log-likelihood between fitted clusters cannot be negative;
  // rounding can make it so, and lrclust() reports that as 0.
  options.negatives = Negatives::AsZero;
  bool showProgress = Rcpp::as<bool>(settings["progress"]);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, true);
  result = clusteringList(items, options, showProgress);
  return result;
  END_RCPP
}

// Ward clustering down to nClusters clusters and its mixture parameters; x
// as for Korvanthel_lrclust.
extern "C" SEXP Korvanthel_Cpp_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                    SEXP nClustersSEXP) {
  BEGIN_RCPP
  return wardFromR(xSEXP, dimSEXP, perItemSEXP, nClustersSEXP, defaultThreads());
  END_RCPP
}

// The same on `threads` threads (NULL for the default).
extern "C" SEXP Korvanthel_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP nClustersSEXP,
                                SEXP threadsSEXP) {
  BEGIN_RCPP
  int threads = threadsSetting(threadsSEXP);
  return wardFromR(xSEXP, dimSEXP, perItemSEXP, nClustersSEXP, threads);
  END_RCPP
}

// The per-row sums of a sparse matrix (slots as for Korvanthel_lrclust),
// checked as a clustering checks them: "count", "nonZero", "sum" and
// "sumOfSquares", for tests and benchmarks of the pass on its own.
extern "C" SEXP Korvanthel_sparseSums(SEXP xSEXP) {
  BEGIN_RCPP
  const SparseMatrixView m = sparseView(xSEXP);
  checkSparseEntries(m);
  ItemSums sums;
  {
    SessionConsole console(false);
    sums = itemSumsOfRows(m, &console);
  }
  return Rcpp::List::create(Rcpp::Named("count") = sums.count,
                            Rcpp::Named("nonZero") = sums.nonZero, Rcpp::Named("sum") = sums.sum,
                            Rcpp::Named("sumOfSquares") = sums.sumOfSquares);
  END_RCPP
}

// The bytes the memory check compares with what the process can obtain:
// c(needed, obtainable), for a clustering ("lrclust", or "lrclust:<diss>"
// for another form of the dissimilarities than "matrix") or a Ward mixture
// ("ward") of dim items of perItem values given as a data vector ("dense")
// or as a sparse matrix ("sparse"), so that R can check them before it
// converts anything, and its messages quote the figures the check uses.
extern "C" SEXP Korvanthel_memory(SEXP whatSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                  SEXP nClustersSEXP, SEXP layoutSEXP) {
  BEGIN_RCPP
  std::string layout = Rcpp::as<std::string>(layoutSEXP);
  std::string what = Rcpp::as<std::string>(whatSEXP);
  double dim = Rcpp::as<double>(dimSEXP), perItem = Rcpp::as<double>(perItemSEXP);
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  if (!(dim >= 0 && dim <= 2147483647.0 && perItem >= 0 && perItem <= 2147483647.0))
    throw std::invalid_argument("'dim' and 'perItem' must be counts");
  if (layout != "dense" && layout != "sparse")
    throw std::invalid_argument("unknown layout '" + layout + "'");
  const bool sparse = layout == "sparse";
  ClusteringOptions options;
  if (what.rfind("lrclust:", 0) == 0) {
    options.diss = dissFormNamed(what.substr(8));
    what = "lrclust";
  }
  double needed = 0.0;
  if (what == "lrclust") {
    needed = sparse ? requiredBytesFromSums(int(dim), options)
                    : requiredBytes(int(dim), int(perItem), options);
  } else if (what == "ward") {
    needed = sparse ? requiredWardBytesFromSums(int(dim), nClusters)
                    : requiredWardBytes(int(dim), int(perItem), nClusters);
  } else {
    throw std::invalid_argument("unknown clustering '" + what + "'");
  }
  return Rcpp::NumericVector::create(needed, obtainableBytes());
  END_RCPP
}
