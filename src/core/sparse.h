// Items that are the rows of a sparse matrix, read straight from its
// compressed slots as the Matrix package of R lays them out: per-item sums
// in one pass over the stored entries, with no dense row, copy or 2^31 limit
// on the cells. Nothing here trusts the slots: sparseShape and
// checkSparseEntries refuse any that lie before itemSumsOfRows reads them.
#ifndef KORVANTHEL_SPARSE_H
#define KORVANTHEL_SPARSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "statistics.h"

// Compressed columns (the major dimension: the columns, indices: row
// numbers) or compressed rows (the major dimension: the rows, indices:
// column numbers).
enum class SparseLayout { Columns, Rows };

// The stored values: doubles, R's logicals (0, 1 or NA, an int each), or
// none at all for a pattern matrix, whose stored entries are all 1.
enum class SparseValues { Doubles, Logicals, Pattern };

// An array of the matrix as its owner holds it, with its length.
template <class T>
struct SparseSlot {
  const T* data = nullptr;
  std::int64_t length = 0;
};

// A sparse matrix by its slots. Entry e of major line k, for e from
// pointers[k] up to pointers[k+1] - 1, lies at minor position indices[e]
// (0-based) and holds value e. dims holds the numbers of rows and columns.
struct SparseMatrixView {
  std::string className;  // named in error messages, e.g. "dgCMatrix"
  SparseLayout layout = SparseLayout::Columns;
  SparseValues values = SparseValues::Doubles;
  SparseSlot<int> dims;
  SparseSlot<int> pointers;
  SparseSlot<int> indices;
  SparseSlot<double> doubles;  // with SparseValues::Doubles
  SparseSlot<int> logicals;    // with SparseValues::Logicals
};

// Throws std::invalid_argument: "'x' is not a valid <class>: <fault>".
[[noreturn]] void refuseSparse(const SparseMatrixView& m, const std::string& fault);

struct SparseShape {
  int rows;
  int columns;
};

// The dimensions, after checking dims alone: two counts, neither negative.
// Throws std::invalid_argument naming the class otherwise. Costs nothing,
// so that the memory the rows need can be checked before any entry is read.
SparseShape sparseShape(const SparseMatrixView& m);

// Checks every other slot in one pass over the entries, reading nothing
// outside them: one pointer per major line and one more, starting at 0,
// never decreasing and ending at the number of indices; as many values as
// indices; indices within the minor dimension and strictly increasing
// within each major line. Throws std::invalid_argument naming the class and
// the first fault. Polls console now and then.
void checkSparseEntries(const SparseMatrixView& m, Console* console = nullptr);

// The sums of every row, for a matrix that passed both checks: count = the
// number of columns, and each row's non-zero values added in increasing
// column order, exactly as the statistics pass adds a dense row. Stored
// zeros count as zeros, a logical NA as NaN. Polls console now and then.
ItemSums itemSumsOfRows(const SparseMatrixView& m, Console* console = nullptr);

// The sums of the rows of a replicate that takes column j multiplicity[j]
// times (one count per column), for a matrix that passed both checks: as
// resampledSumsOfBlocks (support.h) forms them from a dense row, bit for
// bit. Polls console now and then.
ItemSums resampledSumsOfRows(const SparseMatrixView& m, const std::vector<int>& multiplicity,
                             Console* console = nullptr);

// The stored entries (0-based, in storage order) whose minor index i has
// wanted[i] set, for a matrix that passed both checks and a wanted of one
// flag per minor line. Polls console now and then.
std::vector<int> entriesInMinorLines(const SparseMatrixView& m, const std::vector<char>& wanted,
                                     Console* console = nullptr);

#endif
