// The .Call entry points through which R reads data a block at a time
// (R/delayed.R): each carries the sums, or the shape, of the rows of one
// block on over the block's columns, so that a matrix read in blocks gives
// what the whole matrix gives, bit for bit.
#include "exactArithmetic.h"  // first: see there

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rowShape.h"
#include "statistics.h"

namespace {

// A block as R's block reading gives it: an ordinary matrix of doubles,
// integers or logicals, rows by columns, stored by columns.
struct Block {
  SEXP values;
  int rows;
  int columns;
};

Block blockOf(SEXP blockSEXP) {
  const int type = TYPEOF(blockSEXP);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    throw std::invalid_argument("'block' must be a matrix of doubles, integers or logicals");
  SEXP dim = Rf_getAttrib(blockSEXP, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    throw std::invalid_argument("'block' must be a matrix");
  const int rows = INTEGER(dim)[0], columns = INTEGER(dim)[1];
  if (rows < 0 || columns < 0 || double(XLENGTH(blockSEXP)) != double(rows) * double(columns))
    throw std::invalid_argument("'block' must hold rows times columns values");
  return {blockSEXP, rows, columns};
}

// Calls visit(value) with the block's value accessor, value(r, j) the double
// at row r and column j (an integer or logical NA as NaN, as the dense
// layout's doubles have it).
template <class Visit>
void withValues(const Block& block, Visit visit) {
  const std::int64_t rows = block.rows;
  if (TYPEOF(block.values) == REALSXP) {
    const double* x = REAL(block.values);
    visit([x, rows](std::size_t r, int j) { return x[std::int64_t(r) + rows * j]; });
    return;
  }
  const int* x = TYPEOF(block.values) == INTSXP ? INTEGER(block.values) : LOGICAL(block.values);
  visit([x, rows](std::size_t r, int j) {
    const int v = x[std::int64_t(r) + rows * j];
    return v == NA_INTEGER ? std::nan("") : double(v);
  });
}

void checkLength(R_xlen_t length, int rows, const char* what) {
  if (length != rows)
    throw std::invalid_argument(std::string("'") + what +
                                "' must hold one entry per row of 'block'");
}

}  // namespace

// The sums of the block's rows carried on over its columns, from those of
// the columns before it (sums: a list of "nonZero", "sum" and "sumOfSquares",
// one entry per row of the block, as zeros for the first block): the same
// list, carried on.
extern "C" SEXP Korvanthel_blockSums(SEXP blockSEXP, SEXP sumsSEXP) {
  BEGIN_RCPP
  const Block block = blockOf(blockSEXP);
  Rcpp::List before(sumsSEXP);
  Rcpp::IntegerVector nonZero = before["nonZero"];
  Rcpp::NumericVector sum = before["sum"], sumOfSquares = before["sumOfSquares"];
  checkLength(nonZero.size(), block.rows, "nonZero");
  checkLength(sum.size(), block.rows, "sum");
  checkLength(sumOfSquares.size(), block.rows, "sumOfSquares");
  std::vector<ValueSums> rows(static_cast<std::size_t>(block.rows));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].nonZero = nonZero[R_xlen_t(r)];
    rows[r].sum = sum[R_xlen_t(r)];
    rows[r].sumOfSquares = sumOfSquares[R_xlen_t(r)];
  }
  withValues(block, [&](auto value) { continueSums(rows, block.columns, value); });
  Rcpp::IntegerVector nonZeroAfter(block.rows);
  Rcpp::NumericVector sumAfter(block.rows), sumOfSquaresAfter(block.rows);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    nonZeroAfter[R_xlen_t(r)] = rows[r].nonZero;
    sumAfter[R_xlen_t(r)] = rows[r].sum;
    sumOfSquaresAfter[R_xlen_t(r)] = rows[r].sumOfSquares;
  }
  return Rcpp::List::create(Rcpp::Named("nonZero") = nonZeroAfter, Rcpp::Named("sum") = sumAfter,
                            Rcpp::Named("sumOfSquares") = sumOfSquaresAfter);
  END_RCPP
}

// The shape of the block's rows for their means (one per row) carried on
// over its columns, from that of the columns before it (shape: a list of
// "squares", "cubes", "fourthPowers", "differs", "first" and "seen", one
// entry per row of the block): the same list, carried on.
extern "C" SEXP Korvanthel_blockShape(SEXP blockSEXP, SEXP meanSEXP, SEXP shapeSEXP) {
  BEGIN_RCPP
  const Block block = blockOf(blockSEXP);
  Rcpp::NumericVector mean(meanSEXP);
  checkLength(mean.size(), block.rows, "mean");
  Rcpp::List before(shapeSEXP);
  Rcpp::NumericVector squares = before["squares"], cubes = before["cubes"],
                      fourthPowers = before["fourthPowers"], first = before["first"];
  Rcpp::LogicalVector differs = before["differs"], seen = before["seen"];
  checkLength(squares.size(), block.rows, "squares");
  checkLength(cubes.size(), block.rows, "cubes");
  checkLength(fourthPowers.size(), block.rows, "fourthPowers");
  checkLength(first.size(), block.rows, "first");
  checkLength(differs.size(), block.rows, "differs");
  checkLength(seen.size(), block.rows, "seen");
  ShapeProgress rows(block.rows);
  for (int r = 0; r < block.rows; ++r) {
    const std::size_t at = std::size_t(r);
    rows.shape.squares[at] = squares[r];
    rows.shape.cubes[at] = cubes[r];
    rows.shape.fourthPowers[at] = fourthPowers[r];
    rows.shape.differs[at] = differs[r] == TRUE;
    rows.first[at] = first[r];
    rows.seen[at] = seen[r] == TRUE;
  }
  withValues(block, [&](auto value) {
    continueShape(rows, mean.begin(), block.columns,
                  [&value](int r, int j) { return value(std::size_t(r), j); });
  });
  Rcpp::LogicalVector differsAfter(rows.shape.differs.begin(), rows.shape.differs.end());
  Rcpp::LogicalVector seenAfter(rows.seen.begin(), rows.seen.end());
  return Rcpp::List::create(
      Rcpp::Named("squares") = rows.shape.squares, Rcpp::Named("cubes") = rows.shape.cubes,
      Rcpp::Named("fourthPowers") = rows.shape.fourthPowers, Rcpp::Named("differs") = differsAfter,
      Rcpp::Named("first") = rows.first, Rcpp::Named("seen") = seenAfter);
  END_RCPP
}
