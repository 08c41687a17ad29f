#include "driver.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "hclustZI.h"
#include "ordering.h"

void checkLimits(int dim, int perItem, std::int64_t length) {
  if (dim < 2) throw std::invalid_argument("'dim' must be at least 2");
  if (perItem < 0) throw std::invalid_argument("'perItem' must be at least 0");
  std::int64_t product = std::int64_t(dim) * perItem;
  if (product > std::numeric_limits<int>::max())
    throw std::invalid_argument("'dim' * 'perItem' must not exceed 2147483647");
  if (length < product)
    throw std::invalid_argument("'x' must hold at least 'dim' * 'perItem' values");
}

namespace {

// The engine's triangle with its row pointers, per-item arrays and copy of
// the data.
double engineBytes(int dim, int perItem) {
  double n = double(dim);
  double table = 8.0 * n * (n - 1.0) / 2.0 + 8.0 * n;
  double perItemArrays = 200.0 * n;
  double data = 8.0 * n * double(perItem);
  return table + perItemArrays + data;
}

// Item i owns positions offsets[i] .. offsets[i+1]-1 of the data vector.
std::vector<int> itemOffsets(int dim, int perItem) {
  std::vector<int> offsets(std::size_t(dim) + 1);
  for (int i = 1; i <= dim; ++i) offsets[i] = offsets[i - 1] + perItem;
  return offsets;
}

double currentAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0.0;
  if (!(statm >> pages)) return 0.0;
  return pages * double(sysconf(_SC_PAGESIZE));
}

}  // namespace

double obtainableBytes() {
  double obtainable = std::numeric_limits<double>::infinity();
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) obtainable = double(pages) * double(pageSize);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    double left = double(limit.rlim_cur) - currentAddressSpace();
    if (left < obtainable) obtainable = left;
  }
  return obtainable;
}

double requiredBytes(int dim, int perItem) {
  double n = double(dim);
  return 8.0 * n * n + engineBytes(dim, perItem);
}

void checkMemory(int dim, int perItem) {
  if (requiredBytes(dim, perItem) > obtainableBytes()) throw std::bad_alloc();
}

void checkClusterCount(int nClusters, int dim) {
  if (nClusters < 1 || nClusters > dim)
    throw std::invalid_argument("'nClusters' must be between 1 and 'dim'");
}

double requiredWardBytes(int dim, int perItem, int nClusters) {
  double n = double(dim);
  double membershipRows = n * (8.0 * double(nClusters) + 32.0);
  return engineBytes(dim, perItem) + membershipRows;
}

WardMixture runWardMixture(const double* x, int dim, int perItem, int nClusters,
                           Console* console) {
  std::vector<int> offsets = itemOffsets(dim, perItem);
  auto engine = std::make_unique<hclustOriginal>(dim * perItem, dim, nClusters);
  engine->setConsole(console);
  engine->Init(const_cast<double*>(x), offsets.data());
  engine->CAH();
  engine->compute_phi();

  WardMixture result;
  const int K = nClusters;
  result.mean.resize(K);
  result.proportion.resize(K);
  result.size.resize(K);
  for (int k = 0; k < K; ++k) {
    result.mean[k] = engine->phi[k];
    result.proportion[k] = engine->phi[2 * K + k];
    result.size[k] = engine->clusterSize[k];
  }
  result.sd = engine->phi[K];
  result.membership.resize(dim);
  for (int i = 0; i < dim; ++i) {
    // compute_phi marks exactly one centre per item on a fresh engine.
    int best = 0;
    while (best < K - 1 && engine->membership[i][best] != 1.0) ++best;
    result.membership[i] = best + 1;
  }
  return result;
}

void runClustering(const double* x, int dim, int perItem, bool zi, bool reorder, double* diss,
                   Eigen::VectorXd& height, Eigen::MatrixXi& merge, Eigen::VectorXi& order,
                   Console* console) {
  std::vector<int> offsets = itemOffsets(dim, perItem);

  // The engine's table is released as soon as the results are copied out.
  auto engine = std::make_unique<hclustZI>(dim * perItem, dim, 1, zi);
  engine->setConsole(console);
  // Between the phases as well as within them: first touch of the large
  // blocks of memory can take a noticeable fraction of a second.
  WorkMeter meter(console);
  meter.poll();
  engine->Init(const_cast<double*>(x), offsets.data());
  meter.poll();

  const int n = engine->getDim();
  double** table = engine->getDist();
  adviseHugePages(diss, std::size_t(n) * std::size_t(n) * sizeof(double));
  // Above the diagonal, column j holds d(j, i) for i < j: table row j-1 as
  // it lies, one contiguous copy per column.
  for (int r = 0; r + 1 < n; ++r) {
    double* column = diss + std::size_t(r + 1) * n;
    std::copy(table[r], table[r] + r + 1, column);
    column[r + 1] = 0.0;
    meter.add(r + 1);
  }
  diss[0] = 0.0;
  // Below it, d(r, c) for r > c: in blocks of columns, so that each block
  // reads a short piece of every table row and fills the cache lines of its
  // columns over consecutive rows.
  const int block = 64;
  for (int c0 = 0; c0 < n; c0 += block) {
    int c1 = c0 + block < n ? c0 + block : n;
    for (int r = c0 + 1; r < n; ++r) {
      const double* row = table[r - 1];
      int cEnd = r < c1 ? r : c1;
      for (int c = c0; c < cEnd; ++c) diss[std::size_t(c) * n + r] = row[c];
    }
    meter.add(std::int64_t(c1 - c0) * n / 2);
  }

  meter.poll();
  engine->CAH();

  height.resize(n - 1);
  const double* engineHeight = engine->getHeight();
  for (int s = 0; s < n - 1; ++s) height[s] = engineHeight[s];
  merge = Eigen::MatrixXi::Zero(n - 1, 2);
  double** engineMerge = engine->getMerge();
  for (int s = 0; s < n - 1; ++s) {
    merge(s, 0) = int(engineMerge[s][0]);
    merge(s, 1) = int(engineMerge[s][1]);
  }
  engine.reset();

  order = Eigen::VectorXi::Zero(n);
  ::order(merge, order, n);
  if (reorder) {
    Eigen::Map<const Eigen::MatrixXd> dissMatrix(diss, n, n);
    reOrder(dissMatrix, merge, order, n);
  }
}

#ifndef KORVANTHEL_WITHOUT_R

#include <chrono>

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
  void progress(const char* phase, double done) override {
    if (!showProgress_) return;
    // Loading the table is the first half of the work, the merges the second.
    double overall = std::string(phase) == "distances" ? 0.5 * done : 0.5 + 0.5 * done;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && overall < 1.0 && now - lastDraw_ < std::chrono::milliseconds(200)) return;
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
  bool showProgress_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Allocates an R vector; an R allocation error unwinds the C++ frames first.
SEXP allocateInR(SEXPTYPE type, int rows, int cols) {
  return Rcpp::unwindProtect([&] { return Rf_allocMatrix(type, rows, cols); });
}

}  // namespace

Rcpp::List Cpp_hclust(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, bool zi,
                      bool reorder, bool showProgress) {
  checkMemory(dim, perItem);
  // "diss" is filled in place in R's memory, every entry written once: no
  // second n x n copy exists.
  Rcpp::NumericMatrix diss(allocateInR(REALSXP, dim, dim));
  Eigen::VectorXd height;
  Eigen::MatrixXi merge;
  Eigen::VectorXi order;
  {
    SessionConsole console(showProgress);
    runClustering(x.data(), dim, perItem, zi, reorder, diss.begin(), height, merge, order,
                  &console);
  }
  return Rcpp::List::create(Rcpp::Named("diss") = diss, Rcpp::Named("height") = height,
                            Rcpp::Named("merge") = merge, Rcpp::Named("order") = order);
}

Rcpp::List Cpp_ward(Eigen::Map<Eigen::VectorXd> x, int dim, int perItem, int nClusters) {
  if (requiredWardBytes(dim, perItem, nClusters) > obtainableBytes()) throw std::bad_alloc();
  WardMixture mixture;
  {
    SessionConsole console(false);
    mixture = runWardMixture(x.data(), dim, perItem, nClusters, &console);
  }
  return Rcpp::List::create(
      Rcpp::Named("mean") = mixture.mean, Rcpp::Named("sd") = mixture.sd,
      Rcpp::Named("proportion") = mixture.proportion,
      Rcpp::Named("membership") = mixture.membership, Rcpp::Named("size") = mixture.size);
}

#endif
