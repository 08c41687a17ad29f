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
// C linkage keeps these names unmangled but also leaves the parameter lists out of them, so the
// linker cannot notice a definition that takes a different number of arguments. When a signature
// changes, its definition, this declaration and its row in kCallRoutines have to change together.
SEXP Korvanthel_lrclust(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_replicate(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_branchSpans(SEXP);
SEXP Korvanthel_Cpp_ward(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_ward(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_sparseSums(SEXP);
SEXP Korvanthel_memory(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_sparseRowShape(SEXP, SEXP);
SEXP Korvanthel_entriesInRows(SEXP, SEXP);
SEXP Korvanthel_valueBounds(SEXP);
SEXP Korvanthel_allCounts(SEXP);
SEXP Korvanthel_exactLog(SEXP);
SEXP Korvanthel_itemSums(SEXP, SEXP, SEXP);
SEXP Korvanthel_itemShape(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_blockSums(SEXP, SEXP);
SEXP Korvanthel_blockShape(SEXP, SEXP, SEXP);
SEXP Korvanthel_poolAlongTree(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_itemMoments(SEXP, SEXP);
SEXP Korvanthel_treeLosses(SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_poolGroups(SEXP, SEXP, SEXP);
SEXP Korvanthel_closestGroups(SEXP, SEXP, SEXP);
SEXP Korvanthel_treeFault(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvanthel_checksum(SEXP);
SEXP Korvanthel_writeFile(SEXP, SEXP, SEXP);
}

namespace {

// The cast to DL_FUNC discards the parameter list, so the compiler does not compare the count in a
// row with the declaration above. Korvanthel_ward, for example, takes five SEXPs and its row says
// 5; with 4 there, R would reject correct calls and let through calls that lack the last argument.
// R reads rows until it meets a null name, so the closing row must stay last.
const R_CallMethodDef kCallRoutines[] = {
    {"Korvanthel_lrclust", reinterpret_cast<DL_FUNC>(&Korvanthel_lrclust), 4},
    {"Korvanthel_replicate", reinterpret_cast<DL_FUNC>(&Korvanthel_replicate), 6},
    {"Korvanthel_branchSpans", reinterpret_cast<DL_FUNC>(&Korvanthel_branchSpans), 1},
    {"Korvanthel_Cpp_ward", reinterpret_cast<DL_FUNC>(&Korvanthel_Cpp_ward), 4},
    {"Korvanthel_ward", reinterpret_cast<DL_FUNC>(&Korvanthel_ward), 5},
    {"Korvanthel_sparseSums", reinterpret_cast<DL_FUNC>(&Korvanthel_sparseSums), 1},
    {"Korvanthel_memory", reinterpret_cast<DL_FUNC>(&Korvanthel_memory), 6},
    {"Korvanthel_sparseRowShape", reinterpret_cast<DL_FUNC>(&Korvanthel_sparseRowShape), 2},
    {"Korvanthel_entriesInRows", reinterpret_cast<DL_FUNC>(&Korvanthel_entriesInRows), 2},
    {"Korvanthel_valueBounds", reinterpret_cast<DL_FUNC>(&Korvanthel_valueBounds), 1},
    {"Korvanthel_allCounts", reinterpret_cast<DL_FUNC>(&Korvanthel_allCounts), 1},
    {"Korvanthel_exactLog", reinterpret_cast<DL_FUNC>(&Korvanthel_exactLog), 1},
    {"Korvanthel_itemSums", reinterpret_cast<DL_FUNC>(&Korvanthel_itemSums), 3},
    {"Korvanthel_itemShape", reinterpret_cast<DL_FUNC>(&Korvanthel_itemShape), 4},
    {"Korvanthel_blockSums", reinterpret_cast<DL_FUNC>(&Korvanthel_blockSums), 2},
    {"Korvanthel_blockShape", reinterpret_cast<DL_FUNC>(&Korvanthel_blockShape), 3},
    {"Korvanthel_poolAlongTree", reinterpret_cast<DL_FUNC>(&Korvanthel_poolAlongTree), 4},
    {"Korvanthel_itemMoments", reinterpret_cast<DL_FUNC>(&Korvanthel_itemMoments), 2},
    {"Korvanthel_treeLosses", reinterpret_cast<DL_FUNC>(&Korvanthel_treeLosses), 4},
    {"Korvanthel_poolGroups", reinterpret_cast<DL_FUNC>(&Korvanthel_poolGroups), 3},
    {"Korvanthel_closestGroups", reinterpret_cast<DL_FUNC>(&Korvanthel_closestGroups), 3},
    {"Korvanthel_treeFault", reinterpret_cast<DL_FUNC>(&Korvanthel_treeFault), 5},
    {"Korvanthel_checksum", reinterpret_cast<DL_FUNC>(&Korvanthel_checksum), 1},
    {"Korvanthel_writeFile", reinterpret_cast<DL_FUNC>(&Korvanthel_writeFile), 3},
    {nullptr, nullptr, 0}};

}  // namespace

// R looks this function up by name when it loads the library, as R_init_ followed by the library's
// name, so it needs C linkage and a place outside the unnamed namespace.
extern "C" void R_init_Korvanthel(DllInfo* dll) {
  // The four tables are, in order, for .C, .Call, .Fortran and .External; only the second is
  // supplied.
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  // With TRUE, a name absent from the table is still searched for among the library's exported
  // symbols. A routine whose row is forgotten can therefore still resolve by name, but without an
  // argument count check.
  R_useDynamicSymbols(dll, TRUE);
}
