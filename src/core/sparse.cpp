/*
 * Sums the rows of a compressed sparse matrix into ItemSums and picks out the stored entries of
 * chosen minor lines, reading the slots in place. The order of calls matters: sparseShape, then
 * checkSparseEntries, then the functions that read entries, because those follow the pointers and
 * indices without testing them again. Both kinds of row sums go through sumsOfRows, which picks
 * the value reader from m.values, and on to addEntries, which is compiled separately for each
 * layout, value reader and way of counting columns, so that its inner loop chooses between none of
 * them at run time.
 */
#include "exactArithmetic.h"  // first: see there

#include "sparse.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace {

// R's NA among logical (and integer) values.
constexpr int kLogicalNA = std::numeric_limits<int>::min();

bool byColumns(const SparseMatrixView& m) { return m.layout == SparseLayout::Columns; }

// Slot names and words for the two layouts, for the messages.
const char* indexSlot(const SparseMatrixView& m) { return byColumns(m) ? "'i'" : "'j'"; }
const char* majorLine(const SparseMatrixView& m) { return byColumns(m) ? "column" : "row"; }
const char* minorLine(const SparseMatrixView& m) { return byColumns(m) ? "row" : "column"; }

// A pattern matrix has no value slot, so the number of indices stands in and the length test in
// checkSparseEntries holds for it by itself.
std::int64_t valueCount(const SparseMatrixView& m) {
  switch (m.values) {
    case SparseValues::Doubles:
      return m.doubles.length;
    case SparseValues::Logicals:
      return m.logicals.length;
    case SparseValues::Pattern:
      break;
  }
  return m.indices.length;
}

struct DoubleValue {
  const double* x;
  double operator()(int e) const { return x[e]; }
};

// As R turns logicals into doubles.
struct LogicalValue {
  const int* x;
  double operator()(int e) const {
    // Without this test an NA would enter the sums as -2147483648. As NaN it differs from 0.0, so
    // addEntries counts it as non-zero and the row's sums become NaN.
    return x[e] == kLogicalNA ? std::numeric_limits<double>::quiet_NaN() : double(x[e]);
  }
};

struct PatternValue {
  double operator()(int) const { return 1.0; }
};

// Every stored entry once, for the sums of the rows themselves.
struct EachOnce {};

// Every stored entry in column j times[j] times, for the sums of a
// replicate that draws the columns with replacement (see support.h).
struct ColumnTimes {
  const int* times;
};

// Walks the major lines in order, so that every row meets its entries in
// increasing column order: by columns, each column adds its entries to
// their rows; by rows, a row's entries come in column order already.
template <bool ByColumns, class Value, class Times>
void addEntries(const SparseMatrixView& m, int majorLines, Value value, Times times,
                ItemSums& sums, WorkMeter& meter) {
  constexpr bool once = std::is_same_v<Times, EachOnce>;
  const int* pointers = m.pointers.data;
  const int* indices = m.indices.data;
  int* nonZero = sums.nonZero.data();
  double* sum = sums.sum.data();
  double* sumOfSquares = sums.sumOfSquares.data();
  for (int k = 0; k < majorLines; ++k) {
    const int end = pointers[k + 1];
    for (int e = pointers[k]; e < end; ++e) {
      const double v = value(e);
      // A zero adds nothing to either sum.
      if (v == 0.0) continue;
      // By columns, k is the column and the index the row; by rows it is the other way round, so
      // the lookup in times below swaps them too.
      const int row = ByColumns ? indices[e] : k;
      if constexpr (once) {
        ++nonZero[row];
        sum[row] += v;
        sumOfSquares[row] += v * v;
      } else {
        const int t = times.times[ByColumns ? k : indices[e]];
        // Skipping is more than a saving: 0 times a NaN or an infinity is NaN, so a column that
        // was not drawn would otherwise spoil the row.
        if (t == 0) continue;
        nonZero[row] += t;
        // The terms are t * v and t * (v * v), each added in one step, as in
        // resampledSumsOfBlocks; adding v t times over could round differently. With t = 3 and v =
        // 2 the sum gains 6 and the sum of squares 12.
        sum[row] += double(t) * v;
        sumOfSquares[row] += double(t) * (v * v);
      }
    }
    // The extra 1 makes a line without entries count as work too.
    meter.add(std::int64_t(end - pointers[k]) + 1);
  }
}

// Turns the layout, known only at run time, into the template argument ByColumns of the overload
// above.
template <class Value, class Times>
void addEntries(const SparseMatrixView& m, int majorLines, Value value, Times times,
                ItemSums& sums, WorkMeter& meter) {
  if (byColumns(m))
    addEntries<true>(m, majorLines, value, times, sums, meter);
  else
    addEntries<false>(m, majorLines, value, times, sums, meter);
}

template <class Times>
ItemSums sumsOfRows(const SparseMatrixView& m, Times times, Console* console) {
  const SparseShape shape = sparseShape(m);
  const int major = byColumns(m) ? shape.columns : shape.rows;
  ItemSums sums(shape.rows);
  // Entries that are not stored are observations of 0, so a row with 3 stored non-zero values
  // among 10 columns has count 10 and nonZero 3.
  for (int& n : sums.count) n = shape.columns;
  WorkMeter meter(console);
  switch (m.values) {
    case SparseValues::Doubles:
      addEntries(m, major, DoubleValue{m.doubles.data}, times, sums, meter);
      break;
    case SparseValues::Logicals:
      addEntries(m, major, LogicalValue{m.logicals.data}, times, sums, meter);
      break;
    case SparseValues::Pattern:
      addEntries(m, major, PatternValue{}, times, sums, meter);
      break;
  }
  return sums;
}

}  // namespace

void refuseSparse(const SparseMatrixView& m, const std::string& fault) {
  throw std::invalid_argument("'x' is not a valid " + m.className + ": " + fault);
}

// The length is tested first, so that neither count is read from a shorter array.
SparseShape sparseShape(const SparseMatrixView& m) {
  // R's NA is the most negative int, so it fails the sign test too.
  if (m.dims.length != 2 || m.dims.data[0] < 0 || m.dims.data[1] < 0)
    refuseSparse(m, "'Dim' must hold two counts, the numbers of rows and columns");
  return {m.dims.data[0], m.dims.data[1]};
}

// Each test makes the reads of the next ones valid: the length of 'p' is settled before any
// pointer is read, and its start, order and end before any index is.
void checkSparseEntries(const SparseMatrixView& m, Console* console) {
  WorkMeter meter(console);
  const SparseShape shape = sparseShape(m);
  const int major = byColumns(m) ? shape.columns : shape.rows;
  const int minor = byColumns(m) ? shape.rows : shape.columns;
  const int* p = m.pointers.data;
  const int* index = m.indices.data;
  // The sum is formed in 64 bits because major can be the largest int. A matrix with no major
  // lines still needs one pointer.
  if (m.pointers.length != std::int64_t(major) + 1)
    refuseSparse(m, "'p' must hold " + std::to_string(std::int64_t(major) + 1) +
                        " entries (one per " + majorLine(m) + " and one more), not " +
                        std::to_string(m.pointers.length));
  if (p[0] != 0) refuseSparse(m, "'p' must start at 0, not " + std::to_string(p[0]));
  for (int k = 0; k < major; ++k) {
    if (p[k + 1] < p[k])
      refuseSparse(m, "'p' must not decrease, but goes from " + std::to_string(p[k]) + " to " +
                          std::to_string(p[k + 1]) + " at " + majorLine(m) + " " +
                          std::to_string(k + 1));
    meter.add(1);
  }
  // As the pointers start at 0 and never decrease, the last one bounds them all. Equality here
  // also means that the number of entries fits an int.
  if (p[major] != m.indices.length)
    refuseSparse(m, "'p' ends at " + std::to_string(p[major]) + ", but " + indexSlot(m) +
                        " holds " + std::to_string(m.indices.length) + " entries");
  if (valueCount(m) != m.indices.length)
    refuseSparse(m, "'x' holds " + std::to_string(valueCount(m)) + " values, but " + indexSlot(m) +
                        " holds " + std::to_string(m.indices.length) + " entries");
  // Every e below lies in 0 .. p[major] - 1, within the indices and values.
  for (int k = 0; k < major; ++k) {
    // Lies below every valid index, so that the first entry of a line passes the order test.
    int previous = -1;
    for (int e = p[k]; e < p[k + 1]; ++e) {
      const int at = index[e];
      if (at < 0 || at >= minor)
        refuseSparse(m, std::string(indexSlot(m)) + " holds " + minorLine(m) + " index " +
                            std::to_string(at) + " in " + majorLine(m) + " " +
                            std::to_string(k + 1) + ", outside 0 .. " + std::to_string(minor - 1));
      // Equal neighbours are refused as well: indices 2, 5, 5 stop at the second 5. A repeated
      // cell would be added twice, and a row's nonZero could exceed its count.
      if (at <= previous)
        refuseSparse(m, std::string(indexSlot(m)) + " must increase strictly within each " +
                            majorLine(m) + ", but does not in " + majorLine(m) + " " +
                            std::to_string(k + 1));
      previous = at;
    }
    meter.add(std::int64_t(p[k + 1] - p[k]) + 1);
  }
}

ItemSums itemSumsOfRows(const SparseMatrixView& m, Console* console) {
  return sumsOfRows(m, EachOnce{}, console);
}

// The multiplicities should add up to the number of columns, since sumsOfRows sets every count to
// that number whatever they are.
ItemSums resampledSumsOfRows(const SparseMatrixView& m, const std::vector<int>& multiplicity,
                             Console* console) {
  const SparseShape shape = sparseShape(m);
  // addEntries looks up times by column without a bound, so the size must match before the sums
  // start.
  if (int(multiplicity.size()) != shape.columns)
    throw std::invalid_argument("'multiplicity' must hold one count per column of 'x'");
  for (int t : multiplicity)
    if (t < 0) throw std::invalid_argument("'multiplicity' must not be negative");
  return sumsOfRows(m, ColumnTimes{multiplicity.data()}, console);
}

std::vector<int> entriesInMinorLines(const SparseMatrixView& m, const std::vector<char>& wanted,
                                     Console* console) {
  std::vector<int> entries;
  const int* index = m.indices.data;
  WorkMeter meter(console);
  constexpr std::int64_t kChunk = 4096;
  for (std::int64_t first = 0; first < m.indices.length; first += kChunk) {
    // Work is metered once per chunk, outside the inner loop: 10000 entries go as 4096, 4096 and
    // 1808.
    const std::int64_t last = std::min<std::int64_t>(m.indices.length, first + kChunk);
    // The minor line is index[e] itself, so the pointers are not needed. The cast of e to int
    // loses nothing once checkSparseEntries has matched the length to an int pointer.
    for (std::int64_t e = first; e < last; ++e)
      if (wanted[std::size_t(index[e])]) entries.push_back(int(e));
    meter.add(last - first);
  }
  return entries;
}
