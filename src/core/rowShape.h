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

// For a matrix that passed checkSparseEntries, and one mean per row. Stored
// zeros are zeros, a logical NA is NaN. Polls console now and then.
RowShape rowShapeOfRows(const SparseMatrixView& m, const double* mean, Console* console);

// The same for dim items laid out as consecutive blocks of perItem values.
RowShape rowShapeOfBlocks(const double* x, int dim, int perItem, const double* mean,
                          Console* console);

#endif
