// The R lists in which the glue hands item sums and item shapes back, shared
// by the entry points of sparse rows and of dense blocks so that R reads
// both alike.
#ifndef KORVANTHEL_R_STATISTICSLISTS_H
#define KORVANTHEL_R_STATISTICSLISTS_H

#include <Rcpp.h>

#include "rowShape.h"
#include "statistics.h"

// "count", "nonZero", "sum" and "sumOfSquares" per item.
inline Rcpp::List itemSumsList(const ItemSums& sums) {
  return Rcpp::List::create(Rcpp::Named("count") = sums.count,
                            Rcpp::Named("nonZero") = sums.nonZero, Rcpp::Named("sum") = sums.sum,
                            Rcpp::Named("sumOfSquares") = sums.sumOfSquares);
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
