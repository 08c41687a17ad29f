/*
 * Builds the random inputs the tests run on and checks the merge tables they get back. randomItems
 * asks fillItem for one item at a time and records where it ends in offsets; loopItems reuses it
 * for some kinds and writes its own values for the rest. Randomness comes from the caller's
 * generator alone, so a seed repeats a case as long as the order of draws stays the same. The two
 * table checks return an empty string for success and otherwise a text that a test can print.
 * Linking this code in also installs the capturing console and forces the requested team sizes
 * during static initialization.
 */
#include "exactArithmetic.h"  // first: see there

#include "test_support.h"

#include "threadPolicy.h"

#include <limits>
#include <sstream>

// A function-local static is built on the first call, so the initializer of installed below can
// take its address during static initialization, whatever the order between source files.
CapturingConsole& testConsole() {
  static CapturingConsole console;
  return console;
}

namespace {
// Every engine of the test builds reports to testConsole() unless given
// another console, and its teams have the threads asked for, however busy
// or small the machine.
[[maybe_unused]] const bool installed =
    (installDefaultConsole(&testConsole()), forceRequestedTeams(true), true);
}  // namespace

long firstDifference(const double* x, const double* y, long n) {
  for (long i = 0; i < n; ++i)
    if (!sameValue(x[i], y[i])) return i;
  return -1;
}

// Needs lo <= hi, as the standard distribution does. The distribution is new on each call, so no
// state outlives it except in rng.
int uniformInt(std::mt19937_64& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

std::vector<int> regularOffsets(int dim, int perItem) {
  std::vector<int> offsets(std::size_t(dim) + 1);
  for (int i = 0; i <= dim; ++i) offsets[i] = i * perItem;
  return offsets;
}

Items loopItems(std::mt19937_64& rng, int kind, int dim) {
  Items items;
  items.dim = dim;
  items.offsets.push_back(0);
  switch (kind) {
    // One length is drawn for the whole set, so a draw of 0 makes all items empty; kind 1 draws a
    // length of 0 to 8 per item instead.
    case 0:
      return randomItems(rng, dim, uniformInt(rng, 0, 8));
    case 1:
      return randomItems(rng, dim, -8);
    case 2: {
      const int perItem = uniformInt(rng, 1, 6);
      for (int i = 0; i < dim * perItem; ++i) items.x.push_back(double(uniformInt(rng, 0, 3)));
      for (int i = 1; i <= dim; ++i) items.offsets.push_back(i * perItem);
      return items;
    }
    case 3: {
      // At most four patterns exist, so with five or more items at least two are identical.
      Items patterns = randomItems(rng, uniformInt(rng, 1, 4), 3);
      for (int i = 0; i < dim; ++i) {
        const int p = uniformInt(rng, 0, patterns.dim - 1);
        items.x.insert(items.x.end(), patterns.x.begin() + patterns.offsets[p],
                       patterns.x.begin() + patterns.offsets[p + 1]);
        items.offsets.push_back(int(items.x.size()));
      }
      return items;
    }
    default: {
      // Shape 0.5 times scale 4 gives a mean rate of 2. Drawing a new rate for each value spreads
      // the counts more widely than a single Poisson would.
      std::gamma_distribution<double> rate(0.5, 4.0);
      const int perItem = 20;
      for (int i = 0; i < dim * perItem; ++i) {
        const double lambda = rate(rng);
        // The Poisson distribution requires a positive mean, and a gamma draw of such small shape
        // can round to zero.
        items.x.push_back(lambda > 0 ? double(std::poisson_distribution<int>(lambda)(rng)) : 0.0);
      }
      for (int i = 1; i <= dim; ++i) items.offsets.push_back(i * perItem);
      return items;
    }
  }
}

// An empty inner vector repeats the offset: {{1, 2}, {}, {3}} gives offsets 0, 2, 2, 3.
Items blocks(const std::vector<std::vector<double>>& values) {
  Items items;
  items.dim = int(values.size());
  items.offsets.push_back(0);
  for (const auto& v : values) {
    items.x.insert(items.x.end(), v.begin(), v.end());
    items.offsets.push_back(int(items.x.size()));
  }
  return items;
}

namespace {

// Needs a non-empty list. Repeating a value raises its weight: 1.0 has three chances in five among
// the scales below.
double pick(std::mt19937_64& rng, std::initializer_list<double> values) {
  auto it = values.begin();
  std::advance(it, uniformInt(rng, 0, int(values.size()) - 1));
  return *it;
}

// Appends exactly length values to out. Offsets 0 to item must already be filled in, because the
// copying kinds look up the lengths of earlier items there.
void fillItem(std::mt19937_64& rng, const ItemMix& mix, const std::vector<double>& x,
              const std::vector<int>& offsets, int item, int length, std::vector<double>& out) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::normal_distribution<double> normal(0.0, 1.0);
  // A kind the mix rules out is replaced, not redrawn: without zeros, kind 5 becomes 0, which then
  // has two chances in ten.
  int kind = uniformInt(rng, 0, 9);
  if (!mix.zeros && kind == 5) kind = 0;
  if (!mix.nonFinite && (kind == 6 || kind == 7)) kind = 1;
  if (!mix.extremes && kind == 8) kind = 0;
  switch (kind) {
    case 2:
    case 3: {
      // A copy of an earlier item of the same length: exact ties in the table.
      for (int j = item - 1; j >= 0; --j) {
        if (offsets[j + 1] - offsets[j] == length) {
          // Access is by index because push_back may move the storage when x and out are the same
          // vector.
          for (int k = 0; k < length; ++k) {
            double copy = x[offsets[j] + k];  // x may be out itself
            out.push_back(copy);
          }
          return;
        }
      }
      // No earlier item has this length, which is certain for item 0, so small integers are used.
      kind = 1;
      break;
    }
    default:
      break;
  }
  // Both draws are made once per item, whether or not its kind uses them, so one scale holds for
  // the whole item.
  double scale = pick(rng, {1e-3, 1.0, 1.0, 1.0, 1e3});
  double constant = pick(rng, {0.1, 0.3, 2.0, -1.5, 7.0, 1e-3});
  for (int k = 0; k < length; ++k) {
    double v;
    switch (kind) {
      case 0:
        v = scale * normal(rng);
        if (mix.zeros && uniformInt(rng, 0, 4) == 0) v = 0.0;
        break;
      case 1:
        v = double(uniformInt(rng, mix.zeros ? 0 : 1, 3));
        break;
      case 4:
        v = constant;
        break;
      case 5:
        v = uniformInt(rng, 0, 1) ? 0.0 : -0.0;
        break;
      case 6:
        v = k == 0 ? nan : normal(rng);
        break;
      case 7:
        v = k == 0 ? (uniformInt(rng, 0, 1) ? inf : -inf) : normal(rng);
        break;
      case 8:
        // Squares leave the range of double: 1e170 squared overflows to infinity and 1e-170
        // squared underflows to zero.
        v = pick(rng, {1e300, -1e300, 1e-300, 1e-170, 1e170, 5e-324});
        if (mix.zeros && uniformInt(rng, 0, 3) == 0) v = 0.0;
        break;
      default:
        v = double(uniformInt(rng, 1, 3));
        break;
    }
    out.push_back(v);
  }
}

}  // namespace

Items randomItems(std::mt19937_64& rng, int dim, int perItem, const ItemMix& mix) {
  Items items;
  items.dim = dim;
  items.offsets.assign(std::size_t(dim) + 1, 0);
  for (int i = 0; i < dim; ++i) {
    int length = perItem;
    if (perItem < 0) {
      // With perItem -8 an item is empty with probability 1/12 + 11/12 * 1/9, about 0.19.
      length = uniformInt(rng, mix.emptyItems ? 0 : 1, -perItem);
      if (mix.emptyItems && uniformInt(rng, 0, 11) == 0) length = 0;
    }
    // Must be set before fillItem, which reads offsets[i] as the end of item i - 1.
    items.offsets[i] = int(items.x.size());
    fillItem(rng, mix, items.x, items.offsets, i, length, items.x);
    items.offsets[i + 1] = int(items.x.size());
  }
  return items;
}

// open holds items as negative numbers and finished steps as positive ones. Each step removes two
// and adds one, so step s starts with dim - s + 1 >= 2 entries. With dim 3, joining -2 and -3
// leaves {-1, 1} for row 2. One item gives a table without rows.
Eigen::MatrixXi randomMergeTable(std::mt19937_64& rng, int dim) {
  Eigen::MatrixXi merge(dim - 1, 2);
  std::vector<int> open;
  for (int k = 1; k <= dim; ++k) open.push_back(-k);
  for (int s = 1; s <= dim - 1; ++s) {
    int i = uniformInt(rng, 0, int(open.size()) - 1);
    int first = open[i];
    open.erase(open.begin() + i);
    int j = uniformInt(rng, 0, int(open.size()) - 1);
    int second = open[j];
    open.erase(open.begin() + j);
    merge(s - 1, 0) = first;
    merge(s - 1, 1) = second;
    open.push_back(s);
  }
  return merge;
}

std::string mergeTableFault(const Eigen::MatrixXi& merge, int dim) {
  std::ostringstream fault;
  if (merge.rows() != dim - 1 || merge.cols() != 2) {
    fault << "table is " << merge.rows() << " x " << merge.cols() << " for dim " << dim;
    return fault.str();
  }
  std::vector<int> itemSeen(std::size_t(dim) + 1, 0), stepSeen(std::size_t(dim), 0);
  for (int s = 1; s <= dim - 1; ++s) {
    for (int c = 0; c < 2; ++c) {
      // Zero, an item beyond dim and a step not yet made are rejected here, which also keeps the
      // counters' indices in range.
      int e = merge(s - 1, c);
      if (e < 0 && e >= -dim) {
        ++itemSeen[-e];
      } else if (e > 0 && e < s) {
        ++stepSeen[e];
      } else {
        fault << "row " << s << " holds " << e;
        return fault.str();
      }
    }
  }
  for (int k = 1; k <= dim; ++k)
    if (itemSeen[k] != 1) {
      fault << "item " << k << " occurs " << itemSeen[k] << " times";
      return fault.str();
    }
  // Step dim - 1 is the root: no later row exists to refer to it, so it is left out.
  for (int t = 1; t <= dim - 2; ++t)
    if (stepSeen[t] != 1) {
      fault << "step " << t << " occurs " << stepSeen[t] << " times";
      return fault.str();
    }
  return "";
}

std::string rowsEqualUpToExchange(const Eigen::MatrixXi& a, const Eigen::MatrixXi& b) {
  if (a.rows() != b.rows() || a.cols() != 2 || b.cols() != 2) return "shapes differ";
  for (int s = 0; s < a.rows(); ++s) {
    bool same = a(s, 0) == b(s, 0) && a(s, 1) == b(s, 1);
    bool exchanged = a(s, 0) == b(s, 1) && a(s, 1) == b(s, 0);
    if (!same && !exchanged) {
      std::ostringstream fault;
      fault << "row " << s + 1 << ": (" << a(s, 0) << ", " << a(s, 1) << ") vs (" << b(s, 0)
            << ", " << b(s, 1) << ")";
      return fault.str();
    }
  }
  return "";
}
