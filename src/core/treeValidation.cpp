/*
 * Checks a tree's fields one after another and describes the first fault as a field name plus a
 * sentence quoting the offending entry. Values pass through TreeNumbers::at, which turns integers
 * and doubles alike into doubles, with NaN for a missing one, so each test is written once. The
 * merge table goes first because the later checks take the item count from its rows. A default
 * TreeFault, whose field is empty, means sound and lets the next check run.
 */
#include "exactArithmetic.h"  // first: see there

#include "treeValidation.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

constexpr int kMissingInteger = std::numeric_limits<int>::min();
constexpr double kLargestCount = double(std::numeric_limits<int>::max());

// Spelled as R prints them, with a NaN of either origin shown as NA. Seventeen significant digits
// tell neighbouring doubles apart, so a value just off 2 is not reported as 2.
std::string number(double v) {
  if (std::isnan(v)) return "NA";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Takes a zero-based index and shows R's one-based one: i = 0 in height gives "height[1]".
std::string entry(const char* field, std::int64_t i) {
  return std::string(field) + "[" + std::to_string(i + 1) + "]";
}

// The field must not be empty, since an empty one reads as sound.
TreeFault fault(const char* field, std::string what) { return {field, std::move(what)}; }

// NaN and infinities fail here, so callers can range-check and then convert to an index.
bool whole(double v) { return std::isfinite(v) && v == std::floor(v); }

TreeFault checkMerge(const TreeFields& tree, Console* console) {
  const TreeNumbers& merge = tree.merge;
  if (merge.kind == TreeNumbers::Kind::Absent) return fault("merge", "there is none");
  if (merge.kind == TreeNumbers::Kind::NotNumbers) return fault("merge", "its entries must be numbers");
  // The length test keeps every read below inside the array, and at least one row means n is at
  // least 2.
  if (tree.mergeRows < 1 || tree.mergeColumns != 2 || merge.length != 2 * tree.mergeRows)
    return fault("merge", "it must be a matrix of two columns and at least one row");
  const std::int64_t steps = tree.mergeRows, n = steps + 1;
  // Items 1..n and clusters 1..steps-1 seen so far: each may be joined once.
  std::vector<bool> itemSeen(std::size_t(n + 1), false), clusterSeen(std::size_t(steps), false);
  WorkMeter meter(console);
  for (std::int64_t s = 0; s < steps; ++s) {
    for (int column = 0; column < 2; ++column) {
      // Column-major: with 3 steps, row s = 1 of the second column is value 1 + 1 * 3 = 4.
      const double v = merge.at(s + column * steps);
      const std::string where = "merge[" + std::to_string(s + 1) + ", " +
                                std::to_string(column + 1) + "] = " + number(v);
      if (!whole(v)) return fault("merge", where + " is not a whole number");
      if (v < 0) {
        // Compared as doubles before the conversion to an index, which a huge value would not
        // survive. With n = 4, -4 passes and -5 is refused.
        if (v < -double(n))
          return fault("merge", where + ": items are numbered -1 to -" + std::to_string(n));
        const std::size_t item = std::size_t(-v);
        if (itemSeen[item]) return fault("merge", where + " joins an item joined before");
        itemSeen[item] = true;
      } else if (v == 0) {
        return fault("merge", where + ": entries are items (negative) or clusters (positive)");
      } else {
        // s counts from 0, so at s = 2, the third row, only clusters 1 and 2 pass. This also keeps
        // the index within clusterSeen.
        if (v >= double(s + 1))
          return fault("merge", where + " names a cluster formed in the same or a later row");
        const std::size_t cluster = std::size_t(v);
        if (clusterSeen[cluster]) return fault("merge", where + " joins a cluster joined before");
        clusterSeen[cluster] = true;
      }
    }
    if ((s & 4095) == 4095) meter.add(4096);
  }
  // 2(n-1) entries, each a distinct item or one of the n-2 clusters below
  // the last: every one of them is joined, none is left out.
  return {};
}

TreeFault checkHeight(const TreeFields& tree, Console* console) {
  const TreeNumbers& height = tree.height;
  const std::int64_t steps = tree.mergeRows;
  if (height.kind == TreeNumbers::Kind::Absent) return fault("height", "there is none");
  if (height.kind == TreeNumbers::Kind::NotNumbers) return fault("height", "it must be numbers");
  if (height.length != steps)
    return fault("height", "it holds " + std::to_string(height.length) + " values, not one per merge (" +
                               std::to_string(steps) + ")");
  WorkMeter meter(console);
  for (std::int64_t s = 0; s < steps; ++s) {
    const double v = height.at(s);
    // Each height is judged alone: one lower than the height before it passes.
    if (!std::isfinite(v) || v < 0)
      return fault("height", entry("height", s) + " = " + number(v) +
                                 ": heights must be finite and not negative");
    if ((s & 4095) == 4095) meter.add(4096);
  }
  return {};
}

TreeFault checkOrder(const TreeFields& tree, Console* console) {
  const TreeNumbers& order = tree.order;
  const std::int64_t n = tree.mergeRows + 1;
  if (order.kind == TreeNumbers::Kind::Absent) return fault("order", "there is none");
  if (order.kind == TreeNumbers::Kind::NotNumbers) return fault("order", "it must be numbers");
  if (order.length != n)
    return fault("order", "it holds " + std::to_string(order.length) + " entries, not one per item (" +
                              std::to_string(n) + ")");
  std::vector<bool> seen(std::size_t(n + 1), false);
  WorkMeter meter(console);
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = order.at(i);
    if (!whole(v) || v < 1 || v > double(n))
      return fault("order", entry("order", i) + " = " + number(v) + ": the order is a permutation of 1 to " +
                                std::to_string(n));
    // n entries within 1..n without a repeat must cover every number, so no search for missing
    // ones follows.
    if (seen[std::size_t(v)])
      return fault("order", entry("order", i) + " = " + number(v) + " comes a second time");
    seen[std::size_t(v)] = true;
    if ((i & 4095) == 4095) meter.add(4096);
  }
  return {};
}

}  // namespace

// Does no bounds check, and any kind but Integers reads doubles: callers settle kind and length
// first.
double TreeNumbers::at(std::int64_t i) const {
  if (kind == Kind::Integers)
    return integers[i] == kMissingInteger ? std::numeric_limits<double>::quiet_NaN() : double(integers[i]);
  return doubles[i];
}

TreeFault validateTree(const TreeFields& tree, Console* console) {
  TreeFault found = checkMerge(tree, console);
  if (found.sound()) found = checkHeight(tree, console);
  if (found.sound()) found = checkOrder(tree, console);
  // Zero labels is a count like any other and is refused; only a negative count skips the test.
  if (found.sound() && tree.labels >= 0 && tree.labels != tree.mergeRows + 1)
    found = fault("labels", "there are " + std::to_string(tree.labels) + ", not one per item (" +
                                std::to_string(tree.mergeRows + 1) + ")");
  if (found.sound() && tree.perItem.kind != TreeNumbers::Kind::Absent) {
    // The value is read only when exactly one number exists; otherwise v stays NaN, which fails
    // the test below.
    const bool single = tree.perItem.kind != TreeNumbers::Kind::NotNumbers && tree.perItem.length == 1;
    const double v = single ? tree.perItem.at(0) : std::numeric_limits<double>::quiet_NaN();
    if (!whole(v) || v < 1 || v > kLargestCount) {
      const std::string given = single ? number(v)
                                : tree.perItem.kind == TreeNumbers::Kind::NotNumbers
                                    ? std::string("a value that is not a number")
                                    : std::to_string(tree.perItem.length) + " values";
      found = fault("perItem", "it must be a single whole number from 1 to 2147483647, not " + given);
    }
  }
  return found;
}
