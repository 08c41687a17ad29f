/*
 * Extends the base engine with a likelihood-ratio cost and a merge record. Loading computes the
 * statistics, then each slot's own term, then the table; CAH hands the engine to the agglomeration
 * loop, which works through the hooks recordMerge, poolInto and moveSlot. labels and ownTerms are
 * indexed by slot and must stay in step with the base's cluster arrays.
 */
#include "exactArithmetic.h"  // first: see there

#include "hclust.h"

#include "loops/literalLoop.h"
#include "loops/tableLoop.h"

#include <sstream>
#include <stdexcept>

hclust::hclust(int nObs, int dim, int nClusters, double* tableInMatrix)
    : hclustOriginal(nObs, dim, nClusters, tableInMatrix), perItem(nObs / dim) {
  allocate();
}

hclust::hclust(int nObs, int dim, int nClusters, WithoutTable withoutTable)
    : hclustOriginal(nObs, dim, nClusters, withoutTable), perItem(nObs / dim) {
  allocate();
}

void hclust::allocate() {
  // The destructor does not run when the constructor throws, so the arrays are freed here.
  // Zero-initialised row pointers make deleting rows not yet allocated harmless.
  try {
    height = new double[std::size_t(dim) - 1]();
    merge = new double*[std::size_t(dim) - 1]();
    lastStep = new int[dim]();
    for (int s = 0; s + 1 < dim; ++s) merge[s] = new double[2]();
    labels.reserve(dim);
    for (int i = 1; i <= dim; ++i) {
      labels.push_back(i);
      lastStep[i - 1] = -1;
    }
  } catch (...) {
    release();
    throw;
  }
}

hclust::~hclust() { release(); }

void hclust::release() {
  if (merge != nullptr) {
    for (int s = 0; s + 1 < dim; ++s) delete[] merge[s];
  }
  releaseArrays(height, lastStep, merge);
}

double hclust::distance(int n1, double mean1, double var1, int n2, double mean2, double var2) {
  return distanceFromTerms(n1, mean1, var1, ownTerm(n1, var1), n2, mean2, var2,
                           ownTerm(n2, var2));
}

void hclust::Init(double* x, int* itemOffsets) {
  statisticsPass(x, itemOffsets);
  finishLoading();
}

void hclust::InitFromSums(const ItemSums& sums) {
  loadSums(sums);
  finishLoading();
}

void hclust::finishLoading() {
  ownTerms.resize(dim);
  // Needed before fillTable, whose slotDistance calls read these terms.
  for (int i = 0; i < dim; ++i) ownTerms[i] = ownTerm(clusterSize[i], clusterVar[i]);
  fillTable(*this);
  if (!keepsTable) return;
  // Diagnostic: column 5 of every row that has one (rows 0..4 are shorter).
  std::ostringstream out;
  // Row r has columns 0 to r, so the first value is the entry for slots 6 and 5; with dim 6 or
  // less the text is empty.
  for (int r = 5; r + 1 < dim; ++r) out << dist[r][5] << ' ';
  console->write(out.str());
}

void hclust::resetToItems() {
  hclustOriginal::resetToItems();
  // The base restores only the statistics; without fresh own terms, pairDistance would combine
  // items with the terms of merged clusters.
  for (int i = 0; i < dim; ++i) ownTerms[i] = ownTerm(clusterSize[i], clusterVar[i]);
}

void hclust::CAH() {
  // An engine without a table is for the table-free loop, which its caller
  // runs.
  if (!keepsTable) throw std::logic_error("CAH of an engine constructed WithoutTable");
  Agglomerator<hclust>(*this, console, tuning).run(nClusters);
}

void hclust::CAHLiteral() { LiteralLoop<hclust>(*this, console).run(nClusters); }

double hclust::footprint(double nObs, int dim, int nClusters) {
  const double n = double(dim);
  // A two-double merge row is its own allocation, with the allocator's
  // header and rounding: 32 bytes with glibc.
  const double mergeRows = (n - 1.0) * (32.0 + sizeof(double*));
  const double heights = (n - 1.0) * sizeof(double);
  const double perSlot = n * (sizeof(int) + sizeof(int) + sizeof(double));  // labels, lastStep, ownTerms
  return hclustOriginal::footprint(nObs, dim, nClusters) + mergeRows + heights + perSlot;
}

void hclust::recordMerge(int step, int a, int b, double minimum) {
  height[step] = minimum;
  int la = labels[a], lb = labels[b];
  // -1 marks an item not merged yet. Merging items 3 and 5 at step 0 writes (-3, -5) and stores 1
  // for both; if the cluster keeps label 3 and joins item 2 next, the two values are -2 and 1,
  // giving (-2, 1).
  int A = lastStep[la - 1] == -1 ? -la : lastStep[la - 1];
  int B = lastStep[lb - 1] == -1 ? -lb : lastStep[lb - 1];
  // Two items: the smaller item number first, e.g. (-3, -5). Otherwise the
  // smaller cluster number first: (-item, step) or (earlier, later step).
  bool bothItems = A < 0 && B < 0;
  int first = bothItems ? (A > B ? A : B) : (A < B ? A : B);
  int second = bothItems ? (A > B ? B : A) : (A < B ? B : A);
  merge[step][0] = double(first);
  merge[step][1] = double(second);
  lastStep[lb - 1] = step + 1;
  lastStep[la - 1] = step + 1;
}

void hclust::poolInto(int a, int b) {
  hclustOriginal::poolInto(a, b);
  // Follows the base call, since the term needs the pooled size and variance.
  ownTerms[a] = ownTerm(clusterSize[a], clusterVar[a]);
}

void hclust::moveSlot(int from, int to) {
  hclustOriginal::moveSlot(from, to);
  // lastStep is not moved: it is indexed by label, not by slot.
  labels[to] = labels[from];
  ownTerms[to] = ownTerms[from];
}
