// Random clusterings until a time budget runs out, each checked against the
// invariants of the result and against the engines' literal agglomeration.
//
//   korvanthel_fuzz [seconds [first-seed]]
//
// Case k uses seed first-seed + k, so a failure reported with its seed is
// reproduced by `korvanthel_fuzz 1 SEED`.
#include "exactArithmetic.h"  // first: see there

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <string>

#include "driver.h"
#include "engine_runner.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Item i occupies x[i * perItem] up to x[(i + 1) * perItem - 1]. perItem may be 0, and then x
// holds only the extra values, if there are any.
struct Case {
  int dim = 0;
  int perItem = 0;
  std::vector<double> x;  // dim * perItem values and a few more that must not matter
};

// Draws one value with ten equally likely outcomes: one special value, two small integers, one
// repeat of an earlier value, one zero and five normal draws, a quarter of which are scaled by
// 1000. The small integers, repeats and zeros make ties likely. The distribution object is local,
// so no cached second normal value carries over from one call to the next.
double randomValue(std::mt19937_64& rng, const std::vector<double>& sofar) {
  static const double special[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 1e-300,
                                   -1e-300, 5e-324, 1e154, 0.1, 1.0, 2.0, 3.0};
  std::normal_distribution<double> normal;
  switch (uniformInt(rng, 0, 9)) {
    case 0:
      return special[uniformInt(rng, 0, int(std::size(special)) - 1)];
    case 1:
    case 2:
      return double(uniformInt(rng, 0, 3));
    case 3:
      // Without the empty check the first value of a case would ask for an index between 0 and -1.
      return sofar.empty() ? 0.0 : sofar[uniformInt(rng, 0, int(sofar.size()) - 1)];
    case 4:
      return 0.0;
    default:
      return normal(rng) * (uniformInt(rng, 0, 3) == 0 ? 1e3 : 1.0);
  }
}

// The seed stands for the exact sequence of draws made here and later in checkCase. Adding,
// removing or reordering a draw changes the case that a reported seed reproduces.
Case randomCase(std::mt19937_64& rng) {
  Case c;
  c.dim = uniformInt(rng, 2, 60);
  c.perItem = uniformInt(rng, 0, 8);
  // How rare the non-finite values are varies from case to case.
  int cleanItems = uniformInt(rng, 0, 3);
  for (int i = 0; i < c.dim; ++i) {
    int mode = uniformInt(rng, 0, 9);
    // Drawn for every item, even when the mode does not use it.
    double constant = randomValue(rng, c.x);
    std::size_t start = c.x.size();
    for (int j = 0; j < c.perItem; ++j) {
      double v;
      if (mode == 0)
        v = 0.0;  // all-zero item
      else if (mode == 1)
        v = constant;  // constant item
      else if (mode == 2 && i > 0)
        v = c.x[start - std::size_t(c.perItem) * uniformInt(rng, 1, i) + j];  // copy
      else
        v = randomValue(rng, c.x);
      // With cleanItems 0 non-finite values stay as drawn; with 1 about half become 1.5, with 3
      // about three quarters. This also hits constant and copied items, which may then differ from
      // their source.
      if (cleanItems > 0 && !std::isfinite(v) && uniformInt(rng, 0, cleanItems) != 0) v = 1.5;
      c.x.push_back(v);
    }
  }
  // These extras skip the filter above, so they can be NaN or infinite. checkCase leaves them out
  // of the items it gives the engines, so a driver that read them could disagree with the engines.
  for (int extra = uniformInt(rng, 0, 3); extra > 0; --extra) c.x.push_back(randomValue(rng, c.x));
  return c;
}

struct Result {
  Eigen::MatrixXd diss;
  Eigen::VectorXd height;
  Eigen::MatrixXi merge;
  Eigen::VectorXi order;
};

Result run(const Case& c, bool zi, bool reorder) {
  Result r;
  r.diss = Eigen::MatrixXd::Constant(c.dim, c.dim, kNaN);  // every entry is written
  CapturingConsole console;
  runClustering(c.x.data(), c.dim, c.perItem, zi, reorder, r.diss.data(), r.height, r.merge,
                r.order, &console);
  return r;
}

// Empty when the result satisfies every invariant on its own.
std::string resultFault(const Result& r, int dim) {
  std::ostringstream out;
  if (r.diss.rows() != dim || r.diss.cols() != dim) return "diss has the wrong shape";
  for (int i = 0; i < dim; ++i) {
    // Comparing bits rejects -0.0, which == would accept.
    if (bitsOf(r.diss(i, i)) != 0) {
      out << "diss(" << i << ", " << i << ") is not +0.0";
      return out.str();
    }
    // Bits again, since two NaN entries would never be equal under ==.
    for (int j = 0; j < i; ++j)
      if (bitsOf(r.diss(i, j)) != bitsOf(r.diss(j, i))) {
        out << "diss not symmetric at (" << i << ", " << j << ")";
        return out.str();
      }
  }
  if (r.height.size() != dim - 1) return "height has the wrong length";
  // Checked before literalOrder below walks the table.
  std::string fault = mergeTableFault(r.merge, dim);
  if (!fault.empty()) return "merge: " + fault;
  if (r.order.size() != dim) return "order has the wrong length";
  // One slot more than dim, because the labels run from 1 to dim.
  std::vector<int> seen(std::size_t(dim) + 1, 0);
  for (int k = 0; k < dim; ++k) {
    int v = r.order[k];
    // The range tests come first so that seen is not indexed out of bounds. dim distinct labels
    // within 1 .. dim must be a permutation.
    if (v < 1 || v > dim || seen[v]++) return "order is not a permutation";
  }
  if (r.order != reference::literalOrder(r.merge, dim))
    return "order is not the leaf order of merge";
  return "";
}

// Returns the first fault found, or an empty string. The later comparisons rely on the earlier
// shape checks, which ensure that the matrices have the sizes being indexed.
std::string checkCase(const Case& c, std::mt19937_64& rng) {
  Items items;
  items.dim = c.dim;
  items.x.assign(c.x.begin(), c.x.begin() + std::size_t(c.dim) * c.perItem);
  items.offsets = regularOffsets(c.dim, c.perItem);
  for (bool zi : {false, true}) {
    const std::string where = zi ? "zi: " : "zi clear: ";
    Result plain = run(c, zi, false);
    std::string fault = resultFault(plain, c.dim);
    if (!fault.empty()) return where + fault;
    Result turned = run(c, zi, true);
    fault = resultFault(turned, c.dim);
    if (!fault.empty()) return where + "reorder: " + fault;

    if (firstDifference(plain.diss.data(), turned.diss.data(), long(c.dim) * c.dim) >= 0)
      return where + "reorder changed diss";
    if (firstDifference(plain.height.data(), turned.height.data(), c.dim - 1) >= 0)
      return where + "reorder changed height";
    fault = rowsEqualUpToExchange(plain.merge, turned.merge);
    if (!fault.empty()) return where + "reorder changed more than row order: " + fault;
    // Built from the plain run's own table and merges, so a mismatch points at the reordering and
    // not at the clustering.
    reference::Layout expected = reference::reorder(plain.diss, plain.merge, c.dim);
    if (turned.merge != expected.merge || turned.order != expected.order)
      return where + "reorder differs from the layout reference";

    // The driver's engine run against the literal rescan and the reference.
    const EngineKind kind = zi ? EngineKind::ZeroInflated : EngineKind::ZeroInflatedOff;
    EngineRun literal = runEngine(kind, items, 1, true);
    fault = compareRuns(referenceRun(kind, items, 1), literal, true);
    if (!fault.empty()) return where + "literal rescan vs reference: " + fault;
    // The engine's table is a lower triangle without its diagonal: table[0][0] is diss(1, 0) and
    // table[2][1] is diss(3, 1). The upper half needs no check of its own, as resultFault has
    // shown symmetry.
    for (int r = 0; r + 1 < c.dim; ++r)
      for (int col = 0; col <= r; ++col)
        if (!sameValue(plain.diss(r + 1, col), literal.table[r][col]))
          return where + "diss differs from the engine's table";
    if (firstDifference(plain.height.data(), literal.height.data(), c.dim - 1) >= 0)
      return where + "heights differ from the literal rescan";
    for (int s = 0; s + 1 < c.dim; ++s)
      if (plain.merge(s, 0) != literal.merge[s][0] || plain.merge(s, 1) != literal.merge[s][1])
        return where + "merges differ from the literal rescan";
  }
  // Every engine on the same items, stopping at a random cluster count:
  // default search, literal rescan and reference alike.
  int nClusters = uniformInt(rng, 0, 2) == 0 ? uniformInt(rng, 1, c.dim) : 1;
  // Ward and Gaussian are checked only here, as the driver runs above cover just the two
  // zero-inflated kinds.
  for (EngineKind kind : {EngineKind::Ward, EngineKind::Gaussian, EngineKind::ZeroInflated,
                          EngineKind::ZeroInflatedOff}) {
    const bool record = kind != EngineKind::Ward;
    EngineRun fast = runEngine(kind, items, nClusters, false);
    std::string fault = compareRuns(runEngine(kind, items, nClusters, true), fast, record);
    if (!fault.empty()) return std::string(engineName(kind)) + ": default vs literal: " + fault;
    fault = compareRuns(referenceRun(kind, items, nClusters), fast, record);
    if (!fault.empty()) return std::string(engineName(kind)) + ": vs reference: " + fault;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  unsigned long long firstSeed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  unsigned long long cases = 0;
  // The body runs before the clock is read, so at least one case runs even with a budget of 0, and
  // the last seed printed below is valid. A case is not interrupted, so the run can exceed its
  // budget.
  do {
    unsigned long long seed = firstSeed + cases;
    // A fresh generator per case lets a seed be replayed without the cases before it.
    std::mt19937_64 rng(seed);
    Case c = randomCase(rng);
    std::string fault;
    // An exception becomes a fault, so it is reported with its seed like any other failure.
    try {
      fault = checkCase(c, rng);
    } catch (const std::exception& e) {
      fault = std::string("exception: ") + e.what();
    }
    if (!fault.empty()) {
      std::fprintf(stderr, "FAILED seed %llu (dim %d, perItem %d): %s\n", seed, c.dim,
                   c.perItem, fault.c_str());
      return 1;
    }
    ++cases;
  } while (elapsed() < seconds);
  std::printf("fuzz: %llu cases passed in %.0f s (seeds %llu .. %llu)\n", cases, elapsed(),
              firstSeed, firstSeed + cases - 1);
  return 0;
}
