// The active clusters as points in the space of the criterion's statistics,
// in a k-d tree whose boxes bound the criterion from below
// (criterionBounds.h): a row's best entries are found among the few clusters
// near it. Clusters whose statistics no bound covers are kept apart and met
// by every query in full.
//
// The tree is built over the clusters present, split at medians of the
// coordinate that spreads most in the criterion's own scale. Later clusters
// go down the splits into a leaf, and every box on the way grows to hold
// them; boxes never shrink, so they always hold their points. A leaf grown
// so is built again as a subtree, lest the queries that meet it compute
// criteria by the dozen. Each node also keeps the range of its slots, so
// that a query skips the slots it does not cover.
//
// Copies (clusters of bit-identical statistics) are kept together in a leaf
// of their own, of any size: no split can part them, and their entries with
// any other cluster take two values at most, one per argument order, which
// the visitors compute once (see leaf() below). The clusters apart are kept
// in the order of their statistics' bits, so that their copies, too, meet
// a query as one (items whose non-zero values are all equal: few distinct
// ones, but hundreds of each in ten million counts).
#ifndef KORVANTHEL_STATISTICSINDEX_H
#define KORVANTHEL_STATISTICSINDEX_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "criterionBounds.h"
#include "hugePagePool.h"
#include "hugePageVector.h"

namespace detail {

class StatisticsIndex {
 public:
  static constexpr int kLeafPoints = 8;
  // A leaf that insertions have grown to kSplitPoints is built again as a
  // subtree of its own, unless that would take the tree deeper than
  // kSplitDepth (the queries' stacks hold a path and its siblings).
  static constexpr int kSplitPoints = 12;
  static constexpr int kSplitDepth = 48;

  explicit StatisticsIndex(BoundCriterion criterion = BoundCriterion::Gaussian)
      : criterion_(criterion), zi_(criterion == BoundCriterion::ZeroInflated) {}

  BoundCriterion criterion() const { return criterion_; }

  // Rebuilds the tree over `slots` (each with pointOf(slot)), for slots
  // below dim. argumentKey(slot) orders the clusters in the argument order
  // of their entries (see visitApart).
  template <class PointOf, class ArgumentKey>
  void build(int dim, const std::vector<int>& slots, PointOf pointOf, ArgumentKey argumentKey);

  // Number of points in the tree and apart, and how many entered since the
  // last build: the loop rebuilds when the tree has thinned or grown.
  int treePoints() const { return nodes_.empty() ? 0 : nodes_[0].count; }
  int builtPoints() const { return builtPoints_; }
  int insertedSinceBuild() const { return inserted_; }
  const std::vector<int>& apart() const { return apart_; }
  // Gives the visitor the clusters apart: the others between runs of
  // copies as leaves (see nearest), and each run of copies to
  // visitor.copies(slots, count, earliest, latest, largest): the slots of
  // its smallest and largest key, which tell a query of any key whether
  // copies come before it and after it without a look at each, and a slot
  // no copy's is above (the slots of clusters that moved only fall).
  template <class Visitor>
  void visitApart(Visitor& visitor) const {
    for (const ApartRun& run : apartRuns_) {
      const int* slots = apart_.data() + run.begin;
      if (run.copies) {
        visitor.copies(slots, run.count, apart_[std::size_t(run.earliest)],
                       apart_[std::size_t(run.latest)], run.largest);
      } else {
        visitor.leaf(slots, run.count, false);
      }
    }
  }
  // The leaf of the slot's point (-1 if apart or absent), and the points of
  // a leaf of copies: count 0 unless `leaf` is one.
  int leafOf(int slot) const { return slot < int(leafOf_.size()) ? leafOf_[slot] : -1; }
  const int* copiesIn(int leaf, int& count) const {
    const Node& node = nodes_[std::size_t(leaf)];
    count = node.copies ? node.count : 0;
    return node.slots;
  }

  // Every slot: those apart, then those of the tree leaf by leaf in the
  // order of the build (near points together).
  std::vector<int> slotsByLeaf() const {
    std::vector<int> slots(apart_.begin(), apart_.end());
    for (const Node& node : nodes_)
      if (node.left < 0 && node.count > 0) slots.insert(slots.end(), node.slots, node.slots + node.count);
    return slots;
  }

  void remove(int slot);
  // Slot `to` takes the point of slot `from` (which leaves).
  void relabel(int from, int to);
  // pointOf(slot) gives the point of any slot in the tree: the index keeps
  // those of the clusters apart alone, and their argument keys (see build).
  template <class PointOf>
  void insert(int slot, const CriterionPoint& point, PointOf pointOf, int argumentKey);
  // Visits the points of slots below `limit` nearest a by the criterion
  // (visitor.bounds counts the box bounds computed):
  // visitor.enough() is a bound above which the visitor skips any box (or
  // +inf), visitor.prunes(bound, column) says whether a box of that lower bound,
  // whose largest slot below limit is `column`, may be skipped (it then
  // accounts for it), visitor.leaf(slots, count, copies) takes the points of
  // a leaf it did not skip, copies when they are all one point. The points
  // apart are the caller's.
  template <class Visitor>
  void nearest(const CriterionPoint& a, int limit, Visitor& visitor) const;



  std::int64_t bytes() const {
    return std::int64_t(nodes_.capacity() * sizeof(Node) + bucketBytes_ +
                        (leafOf_.capacity() + positionOf_.capacity()) * sizeof(int) +
                        apartPoints_.capacity() * sizeof(CriterionPoint));
  }

 private:
  // What the queries read comes first, within two cache lines of a node;
  // the logarithms only the closer bounds read, and what only insertions
  // read, after it.
  struct alignas(64) Node {
    int count;
    int minSlot;
    int maxSlot;
    int left;   // -1 for a leaf
    int right;
    int bucket;            // a leaf's bucket
    bool copies;           // a leaf's points are all one point
    const int* slots;      // the bucket's data, a leaf's points
    StatisticsBox box;
    BoxTerms terms;        // of the box, as the bounds read it
    int parent;
    int axis;   // of the split
    double split;
  };
  // The box's logarithms, for the criteria that read them (Ward's bound
  // reads none, and its variances need not be positive).
  void describeBox(Node& node) const {
    if (criterion_ != BoundCriterion::Ward) node.terms.describe(node.box, zi_);
  }
  // Asks for what a query reads next below `node`: the children's boxes
  // or the leaf's points.
  void prefetchBelow(const Node& node) const {
#if defined(__GNUC__) || defined(__clang__)
    if (node.left < 0) {
      __builtin_prefetch(node.slots);
    } else {
      const char* l = reinterpret_cast<const char*>(&nodes_[std::size_t(node.left)]);
      const char* r = reinterpret_cast<const char*>(&nodes_[std::size_t(node.right)]);
      __builtin_prefetch(l);
      __builtin_prefetch(l + 64);
      __builtin_prefetch(r);
      __builtin_prefetch(r + 64);
    }
#else
    (void)node;
#endif
  }

  // The split coordinates of a point: the criterion grows with the squared
  // mean difference over the variance, with the squared difference of log
  // variances, and (zero-inflated) of the shares of zeros, each times the
  // weight; the weight itself splits clusters of very different sizes.
  static constexpr int kSplitAxes = 4;
  void keyOf(const CriterionPoint& q, double* key) const {
    key[0] = q.mean * meanScale_;
    // Ward's criterion does not read the variance.
    key[1] = criterion_ == BoundCriterion::Ward ? 0.0 : 0.5 * korvanthel::exactLog(q.var);
    key[2] = zi_ ? 2.0 * q.p : 0.0;
    key[3] = 0.5 * korvanthel::exactLog(zi_ ? q.k : q.n);
  }

  // Whether two points are the same to the last bit: the criterion then
  // gives the same entries with any third cluster.
  static bool identical(const CriterionPoint& x, const CriterionPoint& y) {
    return std::memcmp(&x, &y, sizeof(CriterionPoint)) == 0;
  }
  // The order of the clusters apart: copies next to each other.
  static bool apartBefore(const CriterionPoint& x, const CriterionPoint& y) {
    return std::memcmp(&x, &y, sizeof(CriterionPoint)) < 0;
  }
  // apartAt_ of the clusters apart from position `from` on, and the runs.
  void describeApart(std::size_t from);
  struct ApartRun {
    int begin;
    int count;
    bool copies;
    int earliest;  // positions in apart_ of the smallest and largest key
    int latest;
    int largest;   // slot
  };

  template <class PointOf>
  int buildNode(std::vector<int>& slots, std::vector<double>& keys, int begin, int end,
                int parent, PointOf pointOf);
  void describeLeaf(Node& node) const;
  void combineChildren(Node& node) const {
    const Node& l = nodes_[node.left];
    const Node& r = nodes_[node.right];
    node.count = l.count + r.count;
    node.minSlot = std::min(l.minSlot, r.minSlot);
    node.maxSlot = std::max(l.maxSlot, r.maxSlot);
  }
  void refreshFrom(int leaf) {
    describeLeaf(nodes_[leaf]);
    for (int i = nodes_[leaf].parent; i >= 0; i = nodes_[i].parent) combineChildren(nodes_[i]);
  }
  void ensureSlot(int slot) {
    if (slot >= int(leafOf_.size())) {
      leafOf_.resize(std::size_t(slot) + 1, -1);
      positionOf_.resize(std::size_t(slot) + 1, -1);
      apartAt_.resize(std::size_t(slot) + 1, -1);
    }
  }
  template <class PointOf>
  void splitLeaf(int leaf, PointOf pointOf);

  BoundCriterion criterion_;
  bool zi_;
  double meanScale_ = 1.0;
  HugePageVector<Node> nodes_;
  // The leaves' points, from a pool of the index's own.
  std::shared_ptr<HugePagePool> pool_ = std::make_shared<HugePagePool>();
  std::vector<PooledVector<int>> buckets_;
  HugePageVector<int> leafOf_;      // node of each slot's point, -1 if none
  HugePageVector<int> positionOf_;  // its position in the leaf's bucket
  std::vector<int> apart_;       // slots kept apart
  std::vector<CriterionPoint> apartPoints_;  // their points, in apart_'s order
  std::vector<int> apartKeys_;              // and their argument keys
  std::vector<ApartRun> apartRuns_;
  HugePageVector<int> apartAt_;     // position in apart_, -1 if not apart
  std::int64_t bucketBytes_ = 0;
  int builtPoints_ = 0;
  int inserted_ = 0;
};

template <class PointOf, class ArgumentKey>
void StatisticsIndex::build(int dim, const std::vector<int>& slots, PointOf pointOf,
                            ArgumentKey argumentKey) {
  nodes_.clear();
  buckets_.clear();
  apart_.clear();
  leafOf_.assign(std::size_t(dim), -1);
  positionOf_.assign(std::size_t(dim), -1);
  apartAt_.assign(std::size_t(dim), -1);
  apartPoints_.clear();
  apartKeys_.clear();
  std::vector<int> inTree;
  inTree.reserve(slots.size());
  for (int s : slots) {
    if (boundable(pointOf(s), criterion_)) {
      inTree.push_back(s);
    } else {
      apart_.push_back(s);
    }
  }
  std::stable_sort(apart_.begin(), apart_.end(),
                   [&](int x, int y) { return apartBefore(pointOf(x), pointOf(y)); });
  for (int s : apart_) {
    apartPoints_.push_back(pointOf(s));
    apartKeys_.push_back(argumentKey(s));
  }
  describeApart(0);
  // Means in units of a typical standard deviation (the median variance's).
  meanScale_ = 1.0;
  if (!inTree.empty()) {
    std::vector<double> vars(inTree.size());
    for (std::size_t i = 0; i < inTree.size(); ++i) vars[i] = pointOf(inTree[i]).var;
    std::nth_element(vars.begin(), vars.begin() + std::ptrdiff_t(vars.size() / 2), vars.end());
    // Ward's clusters may have no variance at all.
    const double scale = 1.0 / std::sqrt(vars[vars.size() / 2]);
    if (scale > 0.0 && scale < std::numeric_limits<double>::infinity()) meanScale_ = scale;
  }
  std::vector<double> keys(inTree.size() * kSplitAxes);
  for (std::size_t i = 0; i < inTree.size(); ++i) keyOf(pointOf(inTree[i]), &keys[i * kSplitAxes]);
  nodes_.reserve(2 * (inTree.size() / kLeafPoints + 1));
  builtPoints_ = int(inTree.size());
  inserted_ = 0;
  bucketBytes_ = 0;
  if (inTree.empty()) return;
  buildNode(inTree, keys, 0, int(inTree.size()), -1, pointOf);
  // Children follow their parents in nodes_.
  for (int i = int(nodes_.size()) - 1; i >= 0; --i) {
    if (nodes_[i].left < 0) {
      describeLeaf(nodes_[i]);
    } else {
      combineChildren(nodes_[i]);
    }
  }
}

template <class PointOf>
int StatisticsIndex::buildNode(std::vector<int>& slots, std::vector<double>& keys, int begin,
                               int end, int parent, PointOf pointOf) {
  const int index = int(nodes_.size());
  nodes_.push_back(Node{});
  Node node{};
  node.parent = parent;
  node.left = node.right = -1;
  const CriterionPoint first = pointOf(slots[begin]);
  node.box.setTo(first);
  node.copies = true;
  for (int i = begin + 1; i < end; ++i) {
    const CriterionPoint q = pointOf(slots[i]);
    node.box.include(q);
    node.copies = node.copies && identical(q, first);
  }
  describeBox(node);
  if (end - begin <= kLeafPoints || node.copies) {
    node.bucket = int(buckets_.size());
    buckets_.emplace_back(slots.begin() + begin, slots.begin() + end,
                          HugePagePoolAllocator<int>(pool_));
    node.slots = buckets_.back().data();
    bucketBytes_ += std::int64_t(buckets_.back().capacity() * sizeof(int));
    for (int i = begin; i < end; ++i) {
      leafOf_[slots[i]] = index;
      positionOf_[slots[i]] = i - begin;
    }
    nodes_[index] = node;
    return index;
  }
  double lo[kSplitAxes], hi[kSplitAxes];
  for (int d = 0; d < kSplitAxes; ++d) lo[d] = hi[d] = keys[std::size_t(begin) * kSplitAxes + d];
  for (int i = begin + 1; i < end; ++i)
    for (int d = 0; d < kSplitAxes; ++d) {
      lo[d] = std::min(lo[d], keys[std::size_t(i) * kSplitAxes + d]);
      hi[d] = std::max(hi[d], keys[std::size_t(i) * kSplitAxes + d]);
    }
  int axis = 0;
  for (int d = 1; d < kSplitAxes; ++d)
    if (hi[d] - lo[d] > hi[axis] - lo[axis]) axis = d;
  // Median split of slots and keys together, through an order of positions.
  int mid = begin + (end - begin) / 2;
  std::vector<int> order(std::size_t(end - begin));
  for (int i = begin; i < end; ++i) order[std::size_t(i - begin)] = i;
  std::nth_element(order.begin(), order.begin() + (mid - begin), order.end(), [&](int x, int y) {
    const double kx = keys[std::size_t(x) * kSplitAxes + axis];
    const double ky = keys[std::size_t(y) * kSplitAxes + axis];
    return kx < ky || (kx == ky && slots[x] < slots[y]);
  });
  // The median's copies go to one side, so that copies share one leaf and
  // a query meets them as one: those left of it go right, or else those
  // right of it go left, whichever keeps a quarter of the points on each
  // side (the depth stays logarithmic); if neither does, they stay split.
  {
    const auto leftEnd = order.begin() + (mid - begin);
    const CriterionPoint pivot = pointOf(slots[*leftEnd]);
    auto copyOfPivot = [&](int x) { return identical(pointOf(slots[x]), pivot); };
    const int copiesLeft = int(std::count_if(order.begin(), leftEnd, copyOfPivot));
    const int copiesRight = int(std::count_if(leftEnd, order.end(), copyOfPivot));
    const int quarter = std::max(1, (end - begin) / 4);
    auto balanced = [&](int m) { return m - begin >= quarter && end - m >= quarter; };
    if (copiesLeft > 0 && balanced(mid - copiesLeft)) {
      std::stable_partition(order.begin(), leftEnd, [&](int x) { return !copyOfPivot(x); });
      mid -= copiesLeft;
    } else if (copiesLeft > 0 && balanced(mid + copiesRight)) {
      std::stable_partition(leftEnd, order.end(), copyOfPivot);
      mid += copiesRight;
    }
  }
  std::vector<int> sortedSlots(order.size());
  std::vector<double> sortedKeys(order.size() * kSplitAxes);
  for (std::size_t j = 0; j < order.size(); ++j) {
    sortedSlots[j] = slots[order[j]];
    for (int d = 0; d < kSplitAxes; ++d)
      sortedKeys[j * kSplitAxes + d] = keys[std::size_t(order[j]) * kSplitAxes + d];
  }
  std::copy(sortedSlots.begin(), sortedSlots.end(), slots.begin() + begin);
  std::copy(sortedKeys.begin(), sortedKeys.end(), keys.begin() + std::ptrdiff_t(begin) * kSplitAxes);
  node.axis = axis;
  node.split = keys[std::size_t(mid) * kSplitAxes + axis];
  node.bucket = -1;
  node.copies = false;
  nodes_[index] = node;
  const int left = buildNode(slots, keys, begin, mid, index, pointOf);
  const int right = buildNode(slots, keys, mid, end, index, pointOf);
  nodes_[index].left = left;
  nodes_[index].right = right;
  return index;
}

inline void StatisticsIndex::describeLeaf(Node& node) const {
  const PooledVector<int>& bucket = buckets_[std::size_t(node.bucket)];
  node.count = int(bucket.size());
  node.minSlot = INT_MAX;
  node.maxSlot = -1;
  for (int s : bucket) {
    node.minSlot = std::min(node.minSlot, s);
    node.maxSlot = std::max(node.maxSlot, s);
  }
}

inline void StatisticsIndex::describeApart(std::size_t from) {
  for (std::size_t i = from; i < apart_.size(); ++i) apartAt_[apart_[i]] = int(i);
  apartRuns_.clear();
  const int n = int(apart_.size());
  int others = 0;  // where the run of others began
  for (int i = 0; i < n;) {
    int j = i + 1;
    while (j < n && identical(apartPoints_[std::size_t(j)], apartPoints_[std::size_t(i)])) ++j;
    if (j - i > 1) {
      if (i > others) apartRuns_.push_back({others, i - others, false, 0, 0, 0});
      ApartRun run{i, j - i, true, i, i, apart_[std::size_t(i)]};
      for (int k = i + 1; k < j; ++k) {
        if (apartKeys_[std::size_t(k)] < apartKeys_[std::size_t(run.earliest)]) run.earliest = k;
        if (apartKeys_[std::size_t(k)] > apartKeys_[std::size_t(run.latest)]) run.latest = k;
        run.largest = std::max(run.largest, apart_[std::size_t(k)]);
      }
      apartRuns_.push_back(run);
      others = j;
    }
    i = j;
  }
  if (n > others) apartRuns_.push_back({others, n - others, false, 0, 0, 0});
}

inline void StatisticsIndex::remove(int slot) {
  if (slot >= int(leafOf_.size())) return;
  if (apartAt_[slot] >= 0) {
    const std::size_t at = std::size_t(apartAt_[slot]);
    apart_.erase(apart_.begin() + std::ptrdiff_t(at));
    apartPoints_.erase(apartPoints_.begin() + std::ptrdiff_t(at));
    apartKeys_.erase(apartKeys_.begin() + std::ptrdiff_t(at));
    apartAt_[slot] = -1;
    describeApart(at);
    return;
  }
  const int leaf = leafOf_[slot];
  if (leaf < 0) return;
  PooledVector<int>& bucket = buckets_[std::size_t(nodes_[leaf].bucket)];
  const int at = positionOf_[slot];
  const int moved = bucket.back();
  bucket[at] = moved;
  positionOf_[moved] = at;
  bucket.pop_back();
  leafOf_[slot] = -1;
  positionOf_[slot] = -1;
  refreshFrom(leaf);
}

inline void StatisticsIndex::relabel(int from, int to) {
  ensureSlot(std::max(from, to));
  if (apartAt_[from] >= 0) {
    const int at = apartAt_[from];
    apart_[std::size_t(at)] = to;
    apartAt_[to] = at;
    apartAt_[from] = -1;
    return;
  }
  const int leaf = leafOf_[from];
  if (leaf < 0) return;
  buckets_[std::size_t(nodes_[leaf].bucket)][positionOf_[from]] = to;
  leafOf_[to] = leaf;
  positionOf_[to] = positionOf_[from];
  leafOf_[from] = -1;
  positionOf_[from] = -1;
  refreshFrom(leaf);
}

template <class PointOf>
void StatisticsIndex::insert(int slot, const CriterionPoint& point, PointOf pointOf,
                              int argumentKey) {
  ensureSlot(slot);
  if (nodes_.empty() || !boundable(point, criterion_)) {
    const auto at = std::upper_bound(apartPoints_.begin(), apartPoints_.end(), point, apartBefore);
    const std::ptrdiff_t from = at - apartPoints_.begin();
    apartPoints_.insert(at, point);
    apart_.insert(apart_.begin() + from, slot);
    apartKeys_.insert(apartKeys_.begin() + from, argumentKey);
    describeApart(std::size_t(from));
    return;
  }
  double key[kSplitAxes];
  keyOf(point, key);
  int i = 0, depth = 0;
  for (;; ++depth) {
    Node& node = nodes_[i];
    if (!node.box.contains(point)) {
      node.box.include(point);
      describeBox(node);
    }
    if (node.left < 0) break;
    i = key[node.axis] < node.split ? node.left : node.right;
  }
  PooledVector<int>& bucket = buckets_[std::size_t(nodes_[i].bucket)];
  nodes_[i].copies = bucket.empty() || (nodes_[i].copies && identical(point, pointOf(bucket[0])));
  const std::size_t before = bucket.capacity();
  positionOf_[slot] = int(bucket.size());
  bucket.push_back(slot);
  nodes_[i].slots = bucket.data();
  bucketBytes_ += std::int64_t((bucket.capacity() - before) * sizeof(int));
  leafOf_[slot] = i;
  ++inserted_;
  // Ward's criterion costs less than a box bound: a leaf grown there
  // spares fewer criteria than its subtree adds bounds (measured).
  if (criterion_ != BoundCriterion::Ward && !nodes_[i].copies &&
      int(bucket.size()) >= kSplitPoints && i != 0 && depth < kSplitDepth) {
    splitLeaf(i, pointOf);
  } else {
    refreshFrom(i);
  }
}

template <class PointOf>
void StatisticsIndex::splitLeaf(int leaf, PointOf pointOf) {
  // The subtree goes to the end of nodes_, after its parent, and takes the
  // leaf's place below it; the leaf, emptied, is met by no query again.
  PooledVector<int>& bucket = buckets_[std::size_t(nodes_[leaf].bucket)];
  std::vector<int> members(bucket.begin(), bucket.end());
  bucketBytes_ -= std::int64_t(bucket.capacity() * sizeof(int));
  PooledVector<int>(bucket.get_allocator()).swap(bucket);
  const int parent = nodes_[leaf].parent;
  nodes_[leaf].count = 0;
  nodes_[leaf].slots = nullptr;
  std::vector<double> keys(members.size() * kSplitAxes);
  for (std::size_t j = 0; j < members.size(); ++j)
    keyOf(pointOf(members[j]), &keys[j * kSplitAxes]);
  const int first = int(nodes_.size());
  const int root = buildNode(members, keys, 0, int(members.size()), parent, pointOf);
  if (nodes_[parent].left == leaf) {
    nodes_[parent].left = root;
  } else {
    nodes_[parent].right = root;
  }
  for (int j = int(nodes_.size()) - 1; j >= first; --j) {
    if (nodes_[j].left < 0) {
      describeLeaf(nodes_[j]);
    } else {
      combineChildren(nodes_[j]);
    }
  }
  for (int j = parent; j >= 0; j = nodes_[j].parent) combineChildren(nodes_[j]);
}

template <class Visitor>
void StatisticsIndex::nearest(const CriterionPoint& a, int limit, Visitor& visitor) const {
  if (nodes_.empty()) return;
  // Depth first, the nearer child first. A box's bound is computed once,
  // unless it came loose (below `enough` then, see criterionLowerBound)
  // and `enough` has dropped since.
  struct Pending {
    int node;
    bool loose;
    double bound;
    double enough;  // at which the bound was computed
  };
  Pending stack[128];
  int top = 0;
  const BoundQuery query(a, criterion_);
  {
    const double enough = visitor.enough();
    bool loose;
    const double bound = criterionLowerBound(query, nodes_[0].box, nodes_[0].terms, enough, &loose);
    stack[top++] = {0, loose, bound, enough};
  }
  ++visitor.bounds;
  while (top > 0) {
    const Pending p = stack[--top];
    const Node& node = nodes_[p.node];
    if (node.count == 0 || node.minSlot >= limit) continue;
    double bound = p.bound;
    if (p.loose && visitor.enough() < p.enough) {
      ++visitor.bounds;
      bound = criterionLowerBound(query, node.box, node.terms, visitor.enough());
    }
    if (bound == bound && visitor.prunes(bound, std::min(node.maxSlot, limit - 1))) continue;
    if (node.left < 0) {
      visitor.leaf(node.slots, node.count, node.copies);
      continue;
    }
    visitor.bounds += 2;
    const double enough = visitor.enough();
    const Node& l = nodes_[node.left];
    const Node& r = nodes_[node.right];
    // Both first stages at once: they do not wait for each other.
    BoundStage ls, rs;
    firstBoundStage(query, l.box, l.terms, ls);
    firstBoundStage(query, r.box, r.terms, rs);
    bool looseL, looseR;
    const double lb = criterionLowerBound(query, l.box, l.terms, ls, enough, &looseL);
    const double rb = criterionLowerBound(query, r.box, r.terms, rs, enough, &looseR);
    // The nearer one on top. Depth is bounded by the build's halvings and
    // kSplitDepth.
    const Pending left{node.left, looseL, lb, enough}, right{node.right, looseR, rb, enough};
    if (lb < rb) {
      stack[top++] = right;
      stack[top++] = left;
    } else {
      stack[top++] = left;
      stack[top++] = right;
    }
    // The one on top is met next, unless its bound already skips it; the
    // other one, if the query comes back to it, finds its children in cache.
    if (!(stack[top - 1].bound > enough)) prefetchBelow(nodes_[std::size_t(stack[top - 1].node)]);
    if (!(stack[top - 2].bound > enough)) prefetchBelow(nodes_[std::size_t(stack[top - 2].node)]);
  }
}

}  // namespace detail

#endif
