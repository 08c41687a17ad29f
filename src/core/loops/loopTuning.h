// How finely the loops cut their work for the threads. Every value of every
// field, 0 and the largest int included, gives the same merges, heights and
// dissimilarities; only the time differs. The defaults suit large inputs;
// the tests cut finely so that small inputs reach every path.
#ifndef KORVANTHEL_LOOPTUNING_H
#define KORVANTHEL_LOOPTUNING_H

#include <cstdint>

struct LoopTuning {
  // Merges over fewer than two blocks of minSlotsPerBlock slots run on one
  // thread.
  int minSlotsPerBlock = 256;
  // The table is filled in tasks of about fillTaskEntries entries.
  std::int64_t fillTaskEntries = std::int64_t(1) << 15;
  // The table-free loop hands a row of at least teamRescanFrom slots that it
  // must recompute to the whole team, in ranges of at least rescanColumns
  // columns; shorter rows are recomputed by the thread that finds them.
  int teamRescanFrom = 2048;
  int rescanColumns = 1024;
  // Whether lrclust's criteria take the statistics index (indexedLoop.h)
  // instead of scanning every row at every merge: 0 keeps the scan, as the
  // reference of the tests; 1 takes the index while it costs less than the
  // scan would; 2 takes it throughout, for the tests of its own paths.
  int statisticsIndex = 1;

  // The finest cut: blocks of one slot, fill tasks of one row, every row
  // but the first left to the team in ranges of one column.
  static LoopTuning finest() { return {1, 1, 2, 1, 1}; }
};

#endif
