// Unexported entry point for the tests: the package's logarithm of a double
// vector, with whether each argument needed the accurate path, so that the
// tests can compare it with an independent correctly rounded logarithm.
#include "exactArithmetic.h"  // first: see there

#include <R.h>
#include <Rinternals.h>

#include "exactLog.h"

extern "C" SEXP Korvanthel_exactLog(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP accurate = PROTECT(Rf_allocVector(LGLSXP, n));
  const double* in = REAL(x);
  double* out = REAL(value);
  int* slow = LOGICAL(accurate);
  for (R_xlen_t i = 0; i < n; ++i) {
    double fast;
    const bool ordinary = in[i] > 0.0 && in[i] < R_PosInf && in[i] != 1.0;
    slow[i] = ordinary && !korvanthel::exactlog::quickLog(in[i], &fast) &&
              !korvanthel::exactlog::fastLog(in[i], &fast);
    out[i] = korvanthel::exactLog(in[i]);
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, value);
  SET_VECTOR_ELT(result, 1, accurate);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("log"));
  SET_STRING_ELT(names, 1, Rf_mkChar("accurate"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}
