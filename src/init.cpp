// Registration of the package's own .Call routines with their argument
// counts, so that a call with too few or too many arguments is an R error
// instead of a read past the arguments. The original entry point,
// Korvanthel_Cpp_hclust, is deliberately not registered: it stays resolved
// by its exported name, which is why dynamic lookup stays on.
#include "exactArithmetic.h"  // first: see there

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP Korvanthel_lrclust(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_Cpp_ward(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_ward(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_sparseSums(SEXP);
SEXP Korvanthel_memory(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_sparseRowShape(SEXP, SEXP);
SEXP Korvanthel_poll();
SEXP Korvanthel_entriesInRows(SEXP, SEXP);
SEXP Korvanthel_valueBounds(SEXP);
SEXP Korvanthel_exactLog(SEXP);
}

namespace {

const R_CallMethodDef kCallRoutines[] = {
    {"Korvanthel_lrclust", reinterpret_cast<DL_FUNC>(&Korvanthel_lrclust), 4},
    {"Korvanthel_Cpp_ward", reinterpret_cast<DL_FUNC>(&Korvanthel_Cpp_ward), 4},
    {"Korvanthel_ward", reinterpret_cast<DL_FUNC>(&Korvanthel_ward), 5},
    {"Korvanthel_sparseSums", reinterpret_cast<DL_FUNC>(&Korvanthel_sparseSums), 1},
    {"Korvanthel_memory", reinterpret_cast<DL_FUNC>(&Korvanthel_memory), 6},
    {"Korvanthel_sparseRowShape", reinterpret_cast<DL_FUNC>(&Korvanthel_sparseRowShape), 2},
    {"Korvanthel_poll", reinterpret_cast<DL_FUNC>(&Korvanthel_poll), 0},
    {"Korvanthel_entriesInRows", reinterpret_cast<DL_FUNC>(&Korvanthel_entriesInRows), 2},
    {"Korvanthel_valueBounds", reinterpret_cast<DL_FUNC>(&Korvanthel_valueBounds), 1},
    {"Korvanthel_exactLog", reinterpret_cast<DL_FUNC>(&Korvanthel_exactLog), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Korvanthel(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
