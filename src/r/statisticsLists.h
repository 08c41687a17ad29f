// The R lists in which the glue hands item sums and item shapes back, shared
// by the entry points of sparse rows and of dense blocks so that R reads
// both alike.
#ifndef KORVANTHEL_R_STATISTICSLISTS_H
#define KORVANTHEL_R_STATISTICSLISTS_H

#include <Rcpp.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "rowShape.h"
#include "statistics.h"

// "count", "nonZero", "sum" and "sumOfSquares" per item.
inline Rcpp::List itemSumsList(const ItemSums& sums) {
  return Rcpp::List::create(Rcpp::Named("count") = sums.count,
                            Rcpp::Named("nonZero") = sums.nonZero, Rcpp::Named("sum") = sums.sum,
                            Rcpp::Named("sumOfSquares") = sums.sumOfSquares);
}

// The sums of a list of "count", "nonZero", "sum" and "sumOfSquares", one
// entry per item each (as itemSumsList gives them), with counts that can be
// an item's: 0 or more, nonZero no more than count.
inline ItemSums itemSumsFrom(SEXP sumsSEXP) {
  Rcpp::List list(sumsSEXP);
  Rcpp::IntegerVector count = list["count"], nonZero = list["nonZero"];
  Rcpp::NumericVector sum = list["sum"], sumOfSquares = list["sumOfSquares"];
  const R_xlen_t items = count.size();
  if (nonZero.size() != items || sum.size() != items || sumOfSquares.size() != items ||
      items > R_xlen_t(std::numeric_limits<int>::max()))
    throw std::invalid_argument("the sums must hold one entry per item each");
  ItemSums sums(static_cast<int>(items));
  for (R_xlen_t i = 0; i < items; ++i) {
    if (!(count[i] >= 0 && nonZero[i] >= 0 && nonZero[i] <= count[i]))
      throw std::invalid_argument("the sums must count 0 or more values, no more non-zero ones");
    sums.count[std::size_t(i)] = count[i];
    sums.nonZero[std::size_t(i)] = nonZero[i];
    sums.sum[std::size_t(i)] = sum[i];
    sums.sumOfSquares[std::size_t(i)] = sumOfSquares[i];
  }
  return sums;
}

// "squares", "cubes" and "fourthPowers" of the deviations of each item's
// non-zero values, and "differs", TRUE where they are not all one value.
inline Rcpp::List rowShapeList(const RowShape& rows) {
  Rcpp::LogicalVector differs(rows.differs.begin(), rows.differs.end());
  return Rcpp::List::create(Rcpp::Named("squares") = rows.squares,
                            Rcpp::Named("cubes") = rows.cubes,
                            Rcpp::Named("fourthPowers") = rows.fourthPowers,
                            Rcpp::Named("differs") = differs);
}

#endif
