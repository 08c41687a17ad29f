// The R glue: the .Call entry points (registered in init.cpp, but for the
// original one, which R finds by its name) and the conversions between R's
// objects and the driver's types; the console of an R session is in
// sessionConsole.*. Failures become R conditions through Rcpp's
// translation.
#include "exactArithmetic.h"  // first: see there

#include <RcppEigen.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "countValues.h"
#include "driver.h"
#include "platform.h"
#include "rowShape.h"
#include "sessionConsole.h"
#include "sparse.h"
#include "statisticsLists.h"
#include "support.h"
#include "threadPolicy.h"
#include "valueBounds.h"

namespace {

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

// Names the rows and columns of the matrix form, or the items of the dist
// form, in place: the dissimilarities are the largest object by far, and
// R's replacement functions would copy them whenever a second reference
// exists. labels is R's NULL or a character vector of dim names.
void attachLabels(SEXP diss, DissForm form, int dim, SEXP labels) {
  if (Rf_isNull(labels) || form == DissForm::None) return;
  if (TYPEOF(labels) != STRSXP || XLENGTH(labels) != dim)
    throw std::invalid_argument("'labels' must be NULL or one name per item");
  if (form == DissForm::Dist) {
    Rf_setAttrib(diss, Rf_install("Labels"), labels);
    return;
  }
  Rcpp::List dimnames = Rcpp::List::create(labels, labels);
  Rf_setAttrib(diss, R_DimNamesSymbol, dimnames);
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

// x, dim and perItem of a clustering, converted: x is the data vector, the
// list of the slots of a sparse matrix whose rows are the items, or the list
// of the items' sums (as itemSumsList gives them) of data read elsewhere, a
// block at a time.
struct ItemData {
  Eigen::Map<Eigen::VectorXd> x;  // empty for a sparse matrix or sums
  SEXP sparse;                    // R's NULL unless a sparse matrix
  SEXP sums;                      // R's NULL unless sums
  int dim;
  int perItem;
  bool isSparse() const { return sparse != R_NilValue; }
  bool hasSums() const { return sums != R_NilValue; }
  // Clustered from the items' sums rather than from a data vector.
  bool fromSums() const { return isSparse() || hasSums(); }
};

// The per-row sums of the sparse x of items, whose clustering needs
// required(rows) bytes: that memory is checked first, from the dimensions
// alone, then the slots, in one pass; only then are the entries read. With
// a multiplicity per column, the sums of the replicate that takes column j
// multiplicity[j] times.
template <class Required>
ItemSums sparseItemSums(const ItemData& items, Required required,
                        const std::vector<int>* multiplicity = nullptr) {
  const SparseMatrixView m = sparseView(items.sparse);
  const SparseShape shape = sparseShape(m);
  if (shape.rows != items.dim || shape.columns != items.perItem)
    throw std::invalid_argument("'dim' and 'perItem' must be the dimensions of the sparse 'x'");
  checkItemCount(shape.rows);
  checkMemory(required(shape.rows));
  SessionConsole console(false);
  checkSparseEntries(m, &console);
  if (multiplicity != nullptr) return resampledSumsOfRows(m, *multiplicity, &console);
  return itemSumsOfRows(m, &console);
}

// The sums given for items whose clustering needs required(dim) bytes: that
// memory is checked first, then the sums, which must be those of dim items
// of perItem values each.
template <class Required>
ItemSums givenItemSums(const ItemData& items, Required required) {
  checkItemCount(items.dim);
  checkMemory(required(items.dim));
  ItemSums sums = itemSumsFrom(items.sums);
  if (sums.items() != items.dim)
    throw std::invalid_argument("the sums must be those of 'dim' items");
  for (int count : sums.count)
    if (count != items.perItem)
      throw std::invalid_argument("the sums must be those of 'perItem' values per item");
  return sums;
}

// The result list "diss", "height", "merge", "order" of one clustering.
// sigmaGuarded and threads, when given, receive the count of items at the
// criterion's guard of the standard deviation and the threads the run was
// given.
Rcpp::List clusteringList(const ItemData& items, const ClusteringOptions& options,
                          bool showProgress, int* sigmaGuarded = nullptr,
                          int* threads = nullptr) {
  const int dim = items.dim, perItem = items.perItem;
  ItemSums sums;
  if (items.isSparse()) {
    sums = sparseItemSums(items, [&](int rows) { return requiredBytesFromSums(rows, options); });
  } else if (items.hasSums()) {
    sums = givenItemSums(items, [&](int rows) { return requiredBytesFromSums(rows, options); });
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
    SessionConsole console(showProgress, options.diss);
    if (items.fromSums())
      runClustering(sums, options, result, &console);
    else
      runClustering(items.x.data(), dim, perItem, options, result, &console);
  }
  if (options.diss == DissForm::Dist) makeDist(diss, dim);
  if (sigmaGuarded != nullptr) *sigmaGuarded = result.sigmaGuardedItems;
  if (threads != nullptr) *threads = result.threads.count;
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

// The grid width of a settings list ("resolution", 0 when absent): finite,
// 0 or more.
double resolutionSetting(const Rcpp::List& settings) {
  if (!settings.containsElementNamed("resolution")) return 0.0;
  double width = Rcpp::as<double>(settings["resolution"]);
  if (!(width >= 0.0 && std::isfinite(width)))
    throw std::invalid_argument("'resolution' must be a finite number of at least 0");
  return width;
}

// The loops' tuning, for the tests: settings "tuning", NULL or a named
// integer vector of LoopTuning's fields that R/tuning.R checked.
LoopTuning tuningSetting(const Rcpp::List& settings) {
  LoopTuning tuning;
  if (!settings.containsElementNamed("tuning") || Rf_isNull(settings["tuning"])) return tuning;
  const Rcpp::IntegerVector values = settings["tuning"];
  const Rcpp::CharacterVector names = values.names();
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    const std::string name(names[i]);
    if (name == "minSlotsPerBlock") tuning.minSlotsPerBlock = values[i];
    if (name == "fillTaskEntries") tuning.fillTaskEntries = values[i];
    if (name == "teamRescanFrom") tuning.teamRescanFrom = values[i];
    if (name == "rescanColumns") tuning.rescanColumns = values[i];
    if (name == "statisticsIndex") tuning.statisticsIndex = values[i];
  }
  return tuning;
}

// A count of threads from R: NULL (0, not given) or a single whole number
// of at least 1; what names the setting in the error.
int threadCountFromR(SEXP value, const char* what) {
  if (Rf_isNull(value)) return 0;
  double count = 0.0;
  if (XLENGTH(value) == 1 && TYPEOF(value) == INTSXP && INTEGER(value)[0] != NA_INTEGER)
    count = INTEGER(value)[0];
  else if (XLENGTH(value) == 1 && TYPEOF(value) == REALSXP)
    count = REAL(value)[0];
  if (!(count >= 1.0 && count <= double(std::numeric_limits<int>::max()) &&
        count == std::floor(count)))
    throw std::invalid_argument(std::string(what) +
                                " must be a single whole number of at least 1");
  return int(count);
}

// The threads a call asks for: its argument `threads`, or R's option
// Korvanthel.threads for a call that gives none (read only then, so that a
// count given needs no valid option). The thread policy (chooseThreads)
// decides from them.
ThreadRequest threadRequest(SEXP threads) {
  ThreadRequest request;
  request.argument = threadCountFromR(threads, "'threads'");
  if (request.argument == 0)
    request.option = threadCountFromR(Rf_GetOption1(Rf_install("Korvanthel.threads")),
                                      "the option 'Korvanthel.threads'");
  return request;
}

// Converts (x, dim, perItem) the last first, as every entry point converts
// its arguments, and checks a data vector against the driver's limits (a
// sparse matrix is checked as its slots are read).
ItemData itemData(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, bool sparseAllowed) {
  int perItem = Rcpp::as<int>(perItemSEXP);
  int dim = Rcpp::as<int>(dimSEXP);
  if (sparseAllowed && TYPEOF(xSEXP) == VECSXP) {
    const bool sums = Rcpp::List(xSEXP).containsElementNamed("sumOfSquares");
    return {Eigen::Map<Eigen::VectorXd>(nullptr, 0), sums ? R_NilValue : xSEXP,
            sums ? xSEXP : R_NilValue, dim, perItem};
  }
  ItemData items{Rcpp::as<Eigen::Map<Eigen::VectorXd> >(xSEXP), R_NilValue, R_NilValue, dim,
                 perItem};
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
Rcpp::List wardList(const ItemData& items, int nClusters, const ThreadRequest& threads,
                    double resolution) {
  ItemSums sums;
  const auto required = [&](int rows) { return requiredWardBytesFromSums(rows, nClusters); };
  if (items.isSparse()) {
    sums = sparseItemSums(items, required);
  } else if (items.hasSums()) {
    sums = givenItemSums(items, required);
  } else {
    checkMemory(requiredWardBytes(items.dim, items.perItem, nClusters));
  }
  WardMixture mixture;
  {
    SessionConsole console(false);
    mixture = items.fromSums()
                  ? runWardMixture(sums, nClusters, threads, &console, resolution)
                  : runWardMixture(items.x.data(), items.dim, items.perItem, nClusters, threads,
                                   &console, resolution);
  }
  return Rcpp::List::create(
      Rcpp::Named("mean") = mixture.mean, Rcpp::Named("sd") = mixture.sd,
      Rcpp::Named("proportion") = mixture.proportion,
      Rcpp::Named("size") = clusterSizes(mixture.size), Rcpp::Named("cluster") = mixture.cluster,
      Rcpp::Named("nearest") = mixture.membership);
}

SEXP wardFromR(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP nClustersSEXP,
               const ThreadRequest& threads, double resolution = 0.0) {
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  int nClusters = Rcpp::as<int>(nClustersSEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, true);
  checkClusterCount(nClusters, items.dim);
  result = wardList(items, nClusters, threads, resolution);
  return result;
}

}  // namespace

Rcpp::List Cpp_hclust(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, bool zi,
                      bool reorder) {
  ClusteringOptions options;
  options.criterion = zi ? Criterion::ZeroInflated : Criterion::Gaussian;
  options.leafOrder = reorder ? LeafOrder::Reordered : LeafOrder::Merges;
  // The policy's default: the entry point takes no option.
  options.threads = ThreadRequest{};
  options.agglomeration = Agglomeration::Table;
  return clusteringList({x, R_NilValue, R_NilValue, dim, perItem}, options, false);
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
// "progress", "labels" (the items' names or NULL), optionally "resolution"),
// so that a new choice is a new member rather than a new argument. x is the
// data vector, the slots of a sparse matrix (see sparseView()) or the items' sums
// (see ItemData).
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
  options.threads = threadRequest(settings["threads"]);
  // A loss of log-likelihood between fitted clusters cannot be negative;
  // rounding can make it so, and lrclust() reports that as 0.
  options.negatives = Negatives::AsZero;
  options.resolution = resolutionSetting(settings);
  options.tuning = tuningSetting(settings);
  bool showProgress = Rcpp::as<bool>(settings["progress"]);
  SEXP labels = settings.containsElementNamed("labels") ? SEXP(settings["labels"]) : R_NilValue;
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, true);
  int sigmaGuarded = 0, threadsUsed = 1;
  Rcpp::List list = clusteringList(items, options, showProgress, &sigmaGuarded, &threadsUsed);
  attachLabels(list["diss"], options.diss, items.dim, labels);
  list["sigmaGuarded"] = sigmaGuarded;
  list["threads"] = threadsUsed;
  result = list;
  return result;
  END_RCPP
}

namespace {

// A merge table from R, checked to be one before it is converted: an
// integer matrix of two columns.
Eigen::MatrixXi mergeFromR(SEXP merge) {
  if (TYPEOF(merge) != INTSXP || !Rf_isMatrix(merge) || Rf_ncols(merge) != 2)
    throw std::invalid_argument("'merge' must be an integer matrix of two columns");
  return Rcpp::as<Eigen::MatrixXi>(merge);
}

}  // namespace

// One bootstrap replicate of lrboot(): the items (x, dim, perItem as for
// Korvanthel_lrclust) with value position j taken multiplicity[j] times,
// clustered from their sums with the settings "criterion", "threads",
// "resolution" and "tuning" of lrclust(), and compared with the tree of
// merge (R's convention, the original tree): the list of the replicate's
// "merge", "found" (per step of the original tree, whether the replicate
// has a branch of the same leaves) and "threads" (those it was given).
extern "C" SEXP Korvanthel_replicate(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                     SEXP multiplicitySEXP, SEXP settingsSEXP, SEXP mergeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  Rcpp::List settings(settingsSEXP);
  ClusteringOptions options;
  options.criterion = criterionNamed(Rcpp::as<std::string>(settings["criterion"]));
  options.diss = DissForm::None;
  options.threads = threadRequest(settings["threads"]);
  options.negatives = Negatives::AsZero;
  options.resolution = resolutionSetting(settings);
  options.tuning = tuningSetting(settings);
  const BranchSpans spans = branchSpans(mergeFromR(mergeSEXP));
  if (TYPEOF(multiplicitySEXP) != INTSXP)
    throw std::invalid_argument("'multiplicity' must be integers");
  const std::vector<int> multiplicity = Rcpp::as<std::vector<int>>(multiplicitySEXP);
  ItemData items = itemData(xSEXP, dimSEXP, perItemSEXP, true);
  if (items.dim != int(spans.position.size()))
    throw std::invalid_argument("'merge' must be a tree of the 'dim' items");
  ItemSums sums;
  if (items.isSparse()) {
    sums = sparseItemSums(
        items, [&](int rows) { return requiredBytesFromSums(rows, options); }, &multiplicity);
  } else {
    checkMemory(requiredBytesFromSums(items.dim, options));
    SessionConsole console(false);
    sums = resampledSumsOfBlocks(items.x.data(), items.dim, items.perItem, multiplicity,
                                 &console);
  }
  ClusteringResult run;
  {
    SessionConsole console(false);
    runClustering(sums, options, run, &console);
  }
  const std::vector<char> found = branchesFound(spans, run.merge);
  Rcpp::LogicalVector foundInR(found.size());
  for (std::size_t s = 0; s < found.size(); ++s) foundInR[R_xlen_t(s)] = found[s] != 0;
  result = Rcpp::List::create(Rcpp::Named("merge") = run.merge,
                              Rcpp::Named("found") = foundInR,
                              Rcpp::Named("threads") = run.threads.count);
  return result;
  END_RCPP
}

// The leaves of the tree of merge (R's convention) laid out so that every
// branch's leaves are consecutive: the list of "position" (per item) and
// "first" and "last" (per step, of its branch), 1-based.
extern "C" SEXP Korvanthel_branchSpans(SEXP mergeSEXP) {
  BEGIN_RCPP
  const BranchSpans spans = branchSpans(mergeFromR(mergeSEXP));
  auto oneBased = [](const std::vector<int>& v) {
    Rcpp::IntegerVector out(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) out[R_xlen_t(k)] = v[k] + 1;
    return out;
  };
  return Rcpp::List::create(Rcpp::Named("position") = oneBased(spans.position),
                            Rcpp::Named("first") = oneBased(spans.first),
                            Rcpp::Named("last") = oneBased(spans.last));
  END_RCPP
}

// Ward clustering down to nClusters clusters and its mixture parameters; x
// as for Korvanthel_lrclust.
extern "C" SEXP Korvanthel_Cpp_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                    SEXP nClustersSEXP) {
  BEGIN_RCPP
  return wardFromR(xSEXP, dimSEXP, perItemSEXP, nClustersSEXP, ThreadRequest{});
  END_RCPP
}

// The same with the settings of a list: "threads" (NULL for the default)
// and, optionally, "resolution".
extern "C" SEXP Korvanthel_ward(SEXP xSEXP, SEXP dimSEXP, SEXP perItemSEXP, SEXP nClustersSEXP,
                                SEXP settingsSEXP) {
  BEGIN_RCPP
  Rcpp::List settings(settingsSEXP);
  const ThreadRequest threads = threadRequest(settings["threads"]);
  double resolution = resolutionSetting(settings);
  return wardFromR(xSEXP, dimSEXP, perItemSEXP, nClustersSEXP, threads, resolution);
  END_RCPP
}

// The per-row sums of a sparse matrix (slots as for Korvanthel_lrclust),
// checked as a clustering checks them: "count", "nonZero", "sum" and
// "sumOfSquares": what itemStats() reports, and the pass alone for benchmarks.
extern "C" SEXP Korvanthel_sparseSums(SEXP xSEXP) {
  BEGIN_RCPP
  const SparseMatrixView m = sparseView(xSEXP);
  ItemSums sums;
  {
    SessionConsole console(false);
    checkSparseEntries(m, &console);
    sums = itemSumsOfRows(m, &console);
  }
  return itemSumsList(sums);
  END_RCPP
}

// Per row of a sparse matrix (slots as for Korvanthel_lrclust), for the
// given row means: "squares", "cubes" and "fourthPowers" of the deviations of
// its non-zero values, and "differs", TRUE where they are not all one value.
extern "C" SEXP Korvanthel_sparseRowShape(SEXP xSEXP, SEXP meanSEXP) {
  BEGIN_RCPP
  Rcpp::NumericVector mean(meanSEXP);
  const SparseMatrixView m = sparseView(xSEXP);
  const SparseShape shape = sparseShape(m);
  if (mean.size() != shape.rows)
    throw std::invalid_argument("'mean' must hold one value per row of 'x'");
  checkSparseEntries(m);
  RowShape rows;
  {
    SessionConsole console(false);
    rows = rowShapeOfRows(m, mean.begin(), &console);
  }
  return rowShapeList(rows);
  END_RCPP
}

// The 1-based positions of the stored entries of a sparse matrix (slots as
// for Korvanthel_lrclust, compressed columns; checked again, as every entry
// point checks what it reads) that lie in the 1-based rows given: one pass
// over the indices that an interrupt can stop, where R's %in% would take
// one that it cannot.
extern "C" SEXP Korvanthel_entriesInRows(SEXP xSEXP, SEXP rowsSEXP) {
  BEGIN_RCPP
  const SparseMatrixView m = sparseView(xSEXP);
  if (m.layout != SparseLayout::Columns)
    throw std::invalid_argument("'x' must be stored by columns");
  const SparseShape shape = sparseShape(m);
  Rcpp::IntegerVector rows(rowsSEXP);
  std::vector<char> wanted(std::size_t(shape.rows), 0);
  for (int row : rows) {
    if (row < 1 || row > shape.rows) throw std::invalid_argument("'rows' must be rows of 'x'");
    wanted[std::size_t(row - 1)] = 1;
  }
  std::vector<int> entries;
  {
    SessionConsole console(false);
    checkSparseEntries(m, &console);
    entries = entriesInMinorLines(m, wanted, &console);
  }
  Rcpp::IntegerVector positions(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) positions[k] = entries[k] + 1;
  return positions;
  END_RCPP
}

// c(lowest, highest) of a numeric, integer or logical vector, both NaN when
// any value is NA, NaN or infinite: the checks of lrclust()'s values in one
// pass that an interrupt can stop.
namespace {

// pass(count, value) over a numeric, integer or logical vector, value(i)
// its element i as a double (NA as NaN).
template <class Pass>
auto overNumericValues(SEXP valuesSEXP, Pass pass) {
  const std::int64_t count = std::int64_t(XLENGTH(valuesSEXP));
  switch (TYPEOF(valuesSEXP)) {
    case REALSXP: {
      const double* x = REAL(valuesSEXP);
      return pass(count, [x](std::int64_t i) { return x[i]; });
    }
    case INTSXP:
    case LGLSXP: {
      const int* x = TYPEOF(valuesSEXP) == INTSXP ? INTEGER(valuesSEXP) : LOGICAL(valuesSEXP);
      return pass(count, [x](std::int64_t i) {
        return x[i] == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN() : double(x[i]);
      });
    }
    default:
      throw std::invalid_argument("'values' must be numeric, integer or logical");
  }
}

}  // namespace

extern "C" SEXP Korvanthel_valueBounds(SEXP valuesSEXP) {
  BEGIN_RCPP
  ValueBounds bounds;
  {
    SessionConsole console(false);
    bounds = overNumericValues(valuesSEXP, [&console](std::int64_t count, auto value) {
      return valueBounds(count, value, &console);
    });
  }
  return Rcpp::NumericVector::create(bounds.lowest, bounds.highest);
  END_RCPP
}

// TRUE when every value of a numeric, integer or logical vector is a finite
// whole number of at least 0 (NA is none), in one pass that an interrupt can
// stop: lrclust()'s default resolution.
extern "C" SEXP Korvanthel_allCounts(SEXP valuesSEXP) {
  BEGIN_RCPP
  bool counts = false;
  {
    SessionConsole console(false);
    counts = overNumericValues(valuesSEXP, [&console](std::int64_t count, auto value) {
      return allCounts(count, value, &console);
    });
  }
  return Rf_ScalarLogical(counts ? TRUE : FALSE);
  END_RCPP
}

// The bytes the memory check compares with what the process can obtain:
// c(needed, obtainable), for a clustering ("lrclust", or "lrclust:<diss>"
// for another form of the dissimilarities than "matrix") or a Ward mixture
// ("ward") of dim items of perItem values given as a data vector ("dense")
// or as a sparse matrix ("sparse") on `threads` threads (NULL for the
// default), so that R can check them before it converts anything, and its
// messages quote the figures the check uses.
extern "C" SEXP Korvanthel_memory(SEXP whatSEXP, SEXP dimSEXP, SEXP perItemSEXP,
                                  SEXP nClustersSEXP, SEXP layoutSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  const ThreadRequest threads = threadRequest(threadsSEXP);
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
  options.threads = threads;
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
