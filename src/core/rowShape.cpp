#include "exactArithmetic.h"  // first: see there

#include "rowShape.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Adds the non-zero value v of row `row`.
void addValue(int row, double v, const double* mean, RowShape& shape, std::vector<double>& first,
              std::vector<char>& seen) {
  const double d = v - mean[row];
  const double square = d * d;
  shape.squares[row] += square;
  shape.cubes[row] += square * d;
  shape.fourthPowers[row] += square * square;
  if (!seen[row]) {
    seen[row] = 1;
    first[row] = v;
  } else if (!(v == first[row])) {
    shape.differs[row] = 1;
  }
}

RowShape emptyShape(int rows) {
  RowShape shape;
  shape.squares.assign(std::size_t(rows), 0.0);
  shape.cubes.assign(std::size_t(rows), 0.0);
  shape.fourthPowers.assign(std::size_t(rows), 0.0);
  shape.differs.assign(std::size_t(rows), 0);
  return shape;
}

template <class Value>
void addDeviations(const SparseMatrixView& m, int major, Value value, const double* mean,
                   RowShape& shape, WorkMeter& meter) {
  const bool byColumns = m.layout == SparseLayout::Columns;
  const int* p = m.pointers.data;
  const int* index = m.indices.data;
  std::vector<double> first(shape.differs.size());
  std::vector<char> seen(shape.differs.size(), 0);
  for (int k = 0; k < major; ++k) {
    for (int e = p[k]; e < p[k + 1]; ++e) {
      const double v = value(e);
      if (v == 0.0) continue;
      addValue(byColumns ? index[e] : k, v, mean, shape, first, seen);
    }
    meter.add(std::int64_t(p[k + 1] - p[k]) + 1);
  }
}

}  // namespace

RowShape rowShapeOfRows(const SparseMatrixView& m, const double* mean, Console* console) {
  const SparseShape dims = sparseShape(m);
  const int major = m.layout == SparseLayout::Columns ? dims.columns : dims.rows;
  RowShape shape = emptyShape(dims.rows);
  WorkMeter meter(console);
  switch (m.values) {
    case SparseValues::Doubles: {
      const double* x = m.doubles.data;
      addDeviations(m, major, [x](int e) { return x[e]; }, mean, shape, meter);
      break;
    }
    case SparseValues::Logicals: {
      const int* x = m.logicals.data;
      addDeviations(m, major, [x](int e) {
        return x[e] == std::numeric_limits<int>::min() ? std::nan("") : double(x[e]);
      }, mean, shape, meter);
      break;
    }
    case SparseValues::Pattern:
      addDeviations(m, major, [](int) { return 1.0; }, mean, shape, meter);
      break;
  }
  return shape;
}

RowShape rowShapeOfBlocks(const double* x, int dim, int perItem, const double* mean,
                          Console* console) {
  RowShape shape = emptyShape(dim);
  std::vector<double> first(static_cast<std::size_t>(dim));
  std::vector<char> seen(std::size_t(dim), 0);
  WorkMeter meter(console);
  for (int i = 0; i < dim; ++i) {
    const double* v = x + std::int64_t(i) * perItem;
    for (int j = 0; j < perItem; ++j)
      if (v[j] != 0.0) addValue(i, v[j], mean, shape, first, seen);
    meter.add(std::int64_t(perItem) + 1);
  }
  return shape;
}
