/*
 * Turns the non-zero values of each row into sums of powers of their deviations from a given mean.
 * Both entry points feed values one at a time to a ShapeProgress, then move its finished shape
 * out. The sparse one picks a value reader by storage type and passes it to one shared loop for
 * both layouts. Rounding depends on the order in which a row's values arrive, so that order is
 * part of the result.
 */
#include "exactArithmetic.h"  // first: see there

#include "rowShape.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

ShapeProgress::ShapeProgress(int rows)
    : first(std::size_t(rows)), seen(std::size_t(rows), 0) {
  shape.squares.assign(std::size_t(rows), 0.0);
  shape.cubes.assign(std::size_t(rows), 0.0);
  shape.fourthPowers.assign(std::size_t(rows), 0.0);
  shape.differs.assign(std::size_t(rows), 0);
}

// With mean 2, the values 1 and 3 give squares 2, cubes 0, fourth powers 2 and differs 1.
void ShapeProgress::add(int row, double v, const double* mean) {
  const double d = v - mean[row];
  const double square = d * d;
  shape.squares[std::size_t(row)] += square;
  shape.cubes[std::size_t(row)] += square * d;
  shape.fourthPowers[std::size_t(row)] += square * square;
  if (!seen[std::size_t(row)]) {
    seen[std::size_t(row)] = 1;
    first[std::size_t(row)] = v;
  } else if (!(v == first[std::size_t(row)])) {
    // The negated equality also catches NaN, which equals nothing, so a row with a NaN among
    // several values counts as differing.
    shape.differs[std::size_t(row)] = 1;
  }
}

namespace {

template <class Value>
void addDeviations(const SparseMatrixView& m, int major, Value value, const double* mean,
                   ShapeProgress& rows, WorkMeter& meter) {
  const bool byColumns = m.layout == SparseLayout::Columns;
  const int* p = m.pointers.data;
  const int* index = m.indices.data;
  for (int k = 0; k < major; ++k) {
    for (int e = p[k]; e < p[k + 1]; ++e) {
      const double v = value(e);
      if (v == 0.0) continue;
      rows.add(byColumns ? index[e] : k, v, mean);
    }
    // The extra 1 counts the visit itself, so empty rows or columns still advance the meter.
    meter.add(std::int64_t(p[k + 1] - p[k]) + 1);
  }
}

}  // namespace

RowShape rowShapeOfRows(const SparseMatrixView& m, const double* mean, Console* console) {
  const SparseShape dims = sparseShape(m);
  const int major = m.layout == SparseLayout::Columns ? dims.columns : dims.rows;
  ShapeProgress rows(dims.rows);
  WorkMeter meter(console);
  switch (m.values) {
    case SparseValues::Doubles: {
      const double* x = m.doubles.data;
      addDeviations(m, major, [x](int e) { return x[e]; }, mean, rows, meter);
      break;
    }
    case SparseValues::Logicals: {
      const int* x = m.logicals.data;
      addDeviations(m, major, [x](int e) {
        // The smallest int marks NA; as NaN it passes the zero test and turns the row's sums into
        // NaN.
        return x[e] == std::numeric_limits<int>::min() ? std::nan("") : double(x[e]);
      }, mean, rows, meter);
      break;
    }
    case SparseValues::Pattern:
      addDeviations(m, major, [](int) { return 1.0; }, mean, rows, meter);
      break;
  }
  return std::move(rows.shape);
}

RowShape rowShapeOfBlocks(const double* x, int dim, int perItem, const double* mean,
                          Console* console) {
  ShapeProgress rows(dim);
  WorkMeter meter(console);
  for (int i = 0; i < dim; ++i) {
    // Widened before multiplying, since the offset can exceed an int.
    const double* v = x + std::int64_t(i) * perItem;
    for (int j = 0; j < perItem; ++j)
      if (v[j] != 0.0) rows.add(i, v[j], mean);
    meter.add(std::int64_t(perItem) + 1);
  }
  return std::move(rows.shape);
}
