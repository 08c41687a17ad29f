// The shape of the values within each item, the rows of a sparse matrix or
// dense blocks: how far they are from Gaussian, for the cut's calibration,
// read in one pass over the values as the item sums are.
#ifndef KORVANTHEL_ROWSHAPE_H
#define KORVANTHEL_ROWSHAPE_H

#include <vector>

#include "console.h"
#include "sparse.h"

// Per row, over its non-zero values: the sums of the second, third and
// fourth powers of their deviations from mean[row], and whether some value
// differs from the row's first (0 for rows of one value or none).
struct RowShape {
  std::vector<double> squares, cubes, fourthPowers;
  std::vector<int> differs;
};

// The shape of rows whose values come one at a time, in each row's order:
// the sums so far, and each row's first non-zero value (`seen` once it has
// one), against which the later ones are compared.
struct ShapeProgress {
  RowShape shape;
  std::vector<double> first;
  std::vector<char> seen;

  explicit ShapeProgress(int rows);
  int rows() const { return int(seen.size()); }
  // Adds the non-zero value v of row `row`, whose mean is mean[row].
  void add(int row, double v, const double* mean);
};

// Carries the shape of rows on over their next `columns` values, value j of
// row r being value(r, j), for data read a block at a time: a row whose
// values come in consecutive blocks, in their order, ends with the shape
// rowShapeOfBlocks gives of all of them, bit for bit.
template <class Value>
void continueShape(ShapeProgress& rows, const double* mean, int columns, Value value) {
  const int n = rows.rows();
  for (int j = 0; j < columns; ++j)
    for (int r = 0; r < n; ++r) {
      const double v = value(r, j);
      if (v != 0.0) rows.add(r, v, mean);
    }
}

// For a matrix that passed checkSparseEntries, and one mean per row. Stored
// zeros are zeros, a logical NA is NaN. Polls console now and then.
RowShape rowShapeOfRows(const SparseMatrixView& m, const double* mean, Console* console);

// The same for dim items laid out as consecutive blocks of perItem values.
RowShape rowShapeOfBlocks(const double* x, int dim, int perItem, const double* mean,
                          Console* console);

#endif
