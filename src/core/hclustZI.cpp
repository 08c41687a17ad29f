/*
 * Hierarchical clustering engine whose merge loss can model a cluster's exact zeros separately
 * from its non-zero values. Loading fills per-slot counts, means and variances, keeps copies of
 * the items' zero statistics, then derives own terms and the distance table. Merging pools two
 * slots and refreshes both the arrays and slotCriteria, the packed copy that distances read, so
 * the two must change together. Resetting rebuilds that state from the item copies.
 */
#include "exactArithmetic.h"  // first: see there

#include "hclustZI.h"

#include <stdexcept>

#include "loops/literalLoop.h"
#include "loops/tableLoop.h"

hclustZI::hclustZI(int nObs, int dim, int nClusters, bool zi, double* tableInMatrix)
    : hclust(nObs, dim, nClusters, tableInMatrix), zi(zi), countTerms(kCountTermSlots) {
  allocate();
}

hclustZI::hclustZI(int nObs, int dim, int nClusters, bool zi, WithoutTable withoutTable)
    : hclust(nObs, dim, nClusters, withoutTable), zi(zi), countTerms(kCountTermSlots) {
  allocate();
}

void hclustZI::allocate() {
  // When a constructor body throws, this class's destructor does not run, so the arrays made so
  // far are released here. The pointers start null, so release meets only null or owned ones.
  try {
    clusterP0 = new double[dim]();
    clusterNZero = new ClusterCount[dim]();
    clusterNPos = new ClusterCount[dim]();
    itemP0 = new double[dim]();
    itemNZero = new int[dim]();
    itemNPos = new int[dim]();
  } catch (...) {
    release();
    throw;
  }
}

hclustZI::~hclustZI() { release(); }

void hclustZI::release() {
  releaseArrays(clusterP0, clusterNZero, clusterNPos, itemP0, itemNZero, itemNPos);
}

double hclustZI::ownTerm(const Summary& s, bool zi) {
  return zi ? loglike(s.n, s.nZero, s.nPos, s.var, s.p0) : hclust::ownTerm(s.n, s.var);
}

double hclustZI::distance(int n1, int nZero1, int nPos1, double mean1, double var1, double p01,
                          int n2, int nZero2, int nPos2, double mean2, double var2, double p02,
                          bool zi) {
  // The criterion as written, without the caches the agglomeration uses.
  Summary s1{n1, nZero1, nPos1, mean1, var1, p01};
  Summary s2{n2, nZero2, nPos2, mean2, var2, p02};
  if (!zi) return snapToZero(hclust::distance(n1, mean1, var1, n2, mean2, var2));
  double L1 = loglike(n1, nZero1, nPos1, var1, p01);
  double L2 = loglike(n2, nZero2, nPos2, var2, p02);
  // The zero proportion is requested because loglike branches on p0; the NaN left otherwise would
  // pass both tests and spoil the result.
  Summary merged = pool(s1, s2, true);
  double L12 = loglike(merged.n, merged.nZero, merged.nPos, merged.var, merged.p0);
  return snapToZero((L1 + L2) - L12);
}

double hclustZI::mergeLoss(const ClusterMoments& a, const ClusterMoments& b, bool zi) {
  // A cluster's zero proportion as finishLoading and poolInto keep it.
  const auto summaryOf = [](const ClusterMoments& c) {
    return Summary{c.n, c.nZero, c.nPos, c.mean, c.var, double(c.nZero) / double(c.n)};
  };
  const Summary s1 = summaryOf(a), s2 = summaryOf(b);
  // With zi clear, poolPair sets only n and var, so nothing else of merged may be read.
  const Summary merged = poolPair(s1, s2, zi);
  // Without a cache the count term is computed as the cache computes it.
  return criterion(merged, logSigmaOf(merged), ownTerm(s1, zi), ownTerm(s2, zi), nullptr, zi);
}

// For nZero 1 and nPos 3 of n 4 the value is 3 * mylog(0.75) + 1 * mylog(0.25). loglikeOfCounts
// returns earlier when none or all are zeros, so neither logarithm gets 0. The counts are stored
// as the key, since different counts can share a cache slot.
void hclustZI::fillCountTerm(CountTerm& entry, const Summary& s) {
  double k = double(s.nPos), z = double(s.nZero);
  double p0 = double(s.nZero) / double(s.n);
  entry.n = s.n;
  entry.nZero = s.nZero;
  entry.nPos = s.nPos;
  entry.value = k * mylog(1.0 - p0) + z * mylog(p0);
}

void hclustZI::Init(double* x, int* itemOffsets) {
  statisticsPass(x, itemOffsets, clusterNZero, clusterNPos);
  finishLoading();
}

void hclustZI::InitFromSums(const ItemSums& sums) {
  loadSums(sums, clusterNZero, clusterNPos);
  finishLoading();
}

void hclustZI::finishLoading() {
  for (int i = 0; i < dim; ++i) {
    clusterP0[i] = double(clusterNZero[i]) / double(clusterSize[i]);
    itemP0[i] = clusterP0[i];
    itemNZero[i] = int(clusterNZero[i]);
    itemNPos[i] = int(clusterNPos[i]);
  }
  ownTerms.resize(dim);
  slotCriteria.resize(std::size_t(dim));
  storeOwnTerms();
  // Comes last because distances read slotCriteria; a single item has no pairs.
  if (dim >= 2) fillTable(*this);
}

void hclustZI::resetToItems() {
  hclustOriginal::resetToItems();
  for (int i = 0; i < dim; ++i) {
    clusterP0[i] = itemP0[i];
    clusterNZero[i] = itemNZero[i];
    clusterNPos[i] = itemNPos[i];
  }
  storeOwnTerms();
}

void hclustZI::storeOwnTerms() {
  for (int i = 0; i < dim; ++i) {
    // Must precede ownTerm, which reads the summary through slotCriteria. The own term copied here
    // is still the old one, hence the second write below.
    storeSlotCriterion(i);
    ownTerms[std::size_t(i)] = ownTerm(summary(i), zi);
    slotCriteria[std::size_t(i)].ownTerm = ownTerms[std::size_t(i)];
  }
}

void hclustZI::setThreads(int count) {
  hclust::setThreads(count);
  // Sized from threads as the base call leaves it: with 4 threads, 16384 entries, the last
  // thread's starting at 12288. Fresh entries hold counts of -1, which match no cluster.
  countTerms.assign(kCountTermSlots * std::size_t(threads), CountTerm());
}

void hclustZI::CAH() {
  // An engine without a table is for the table-free loop, which its caller
  // runs.
  if (!keepsTable) throw std::logic_error("CAH of an engine constructed WithoutTable");
  Agglomerator<hclustZI>(*this, console, tuning).run(nClusters);
}

void hclustZI::CAHLiteral() { LiteralLoop<hclustZI>(*this, console).run(nClusters); }

double hclustZI::footprint(double nObs, int dim, int nClusters, int threads) {
  const double n = double(dim);
  // Zero proportions and the two counts, per slot and per item.
  // The criterion's copy of a slot's statistics, too.
  const double perSlot = n * (sizeof(double) + 2.0 * sizeof(ClusterCount)) +
                         n * (sizeof(double) + 2.0 * sizeof(int)) + n * sizeof(SlotCriterion);
  const double countTerms = double(threads) * double(kCountTermSlots) * sizeof(CountTerm);
  return hclust::footprint(nObs, dim, nClusters) + perSlot + countTerms;
}

void hclustZI::poolInto(int a, int b) {
  // Both summaries are read before slot a is overwritten. Pooling weights by non-zero counts even
  // with zi clear, unlike poolPair.
  Summary merged = pool(summary(a), summary(b), true);
  clusterMean[a] = merged.mean;
  clusterVar[a] = merged.var;
  clusterSize[a] = merged.n;
  clusterNZero[a] = merged.nZero;
  clusterNPos[a] = merged.nPos;
  clusterP0[a] = merged.p0;
  ownTerms[a] = ownTerm(merged, zi);
  // After the own term is set, since it is copied along with the arrays.
  storeSlotCriterion(a);
}

void hclustZI::moveSlot(int from, int to) {
  hclust::moveSlot(from, to);
  clusterNZero[to] = clusterNZero[from];
  clusterNPos[to] = clusterNPos[from];
  clusterP0[to] = clusterP0[from];
  slotCriteria[std::size_t(to)] = slotCriteria[std::size_t(from)];
}
