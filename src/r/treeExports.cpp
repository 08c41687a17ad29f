// The R glue of the tree checks and of the package's files: R's objects
// turned into the core's view of a tree, without copying, the fault handed
// back for R to word; the files' checksum and their writing whole.
#include "exactArithmetic.h"  // first: see there

#include <Rcpp.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "console.h"
#include "files.h"
#include "treeValidation.h"

namespace {

// Polls R for an interrupt: a check of a tree of millions of items can be
// stopped as a clustering can.
class InterruptConsole : public Console {
 public:
  void checkInterrupt() override {
    Rcpp::unwindProtect([] {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  }
};

TreeNumbers numbers(SEXP x) {
  TreeNumbers v;
  if (Rf_isNull(x)) return v;
  v.length = std::int64_t(XLENGTH(x));
  // A factor holds integers but is not a number for R's is.numeric().
  if (TYPEOF(x) == INTSXP && !Rf_isFactor(x)) {
    v.kind = TreeNumbers::Kind::Integers;
    v.integers = INTEGER(x);
  } else if (TYPEOF(x) == REALSXP) {
    v.kind = TreeNumbers::Kind::Doubles;
    v.doubles = REAL(x);
  } else {
    v.kind = TreeNumbers::Kind::NotNumbers;
  }
  return v;
}

}  // namespace

// NULL for a sound tree, else c(field, what is wrong): the arguments are the
// tree's merge, height, order, labels and perItem, NULL where it has none.
extern "C" SEXP Korvanthel_treeFault(SEXP mergeSEXP, SEXP heightSEXP, SEXP orderSEXP,
                                     SEXP labelsSEXP, SEXP perItemSEXP) {
  BEGIN_RCPP
  TreeFields tree;
  tree.merge = numbers(mergeSEXP);
  SEXP dim = Rf_getAttrib(mergeSEXP, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2) {
    tree.mergeRows = INTEGER(dim)[0];
    tree.mergeColumns = INTEGER(dim)[1];
  }
  tree.height = numbers(heightSEXP);
  tree.order = numbers(orderSEXP);
  tree.labels = Rf_isNull(labelsSEXP) ? -1 : std::int64_t(Rf_xlength(labelsSEXP));
  tree.perItem = numbers(perItemSEXP);
  TreeFault found;
  {
    InterruptConsole console;
    found = validateTree(tree, &console);
  }
  if (found.sound()) return R_NilValue;
  return Rcpp::CharacterVector::create(found.field, found.what);
  END_RCPP
}

// The checksum the package's files end with (see files.h), as the 8 bytes
// it is stored as, little-endian.
extern "C" SEXP Korvanthel_checksum(SEXP bytesSEXP) {
  BEGIN_RCPP
  if (TYPEOF(bytesSEXP) != RAWSXP) throw std::invalid_argument("'bytes' must be a raw vector");
  const std::uint64_t sum = fileChecksum(RAW(bytesSEXP), std::size_t(XLENGTH(bytesSEXP)));
  Rcpp::RawVector stored(8);
  for (int i = 0; i < 8; ++i) stored[i] = Rbyte((sum >> (8 * i)) & 0xFF);
  return stored;
  END_RCPP
}

// Writes the bytes to path whole or not at all (writeFileAtomically); what
// names the path in the messages.
extern "C" SEXP Korvanthel_writeFile(SEXP pathSEXP, SEXP bytesSEXP, SEXP whatSEXP) {
  BEGIN_RCPP
  if (TYPEOF(bytesSEXP) != RAWSXP) throw std::invalid_argument("'bytes' must be a raw vector");
  const std::string path = Rcpp::as<std::string>(pathSEXP);
  const std::string what = Rcpp::as<std::string>(whatSEXP);
  const std::string bytes(reinterpret_cast<const char*>(RAW(bytesSEXP)),
                          std::size_t(XLENGTH(bytesSEXP)));
  writeFileAtomically(path, bytes, what);
  return R_NilValue;
  END_RCPP
}
