// The state of a clustering between two merges, as a checkpoint holds it:
// enough to go on with the same bits as a run that never stopped. The
// caches of the rows are not kept; they are rebuilt from the statistics,
// which gives the same minima and so the same merges.
#ifndef KORVANTHEL_MPI_CHECKPOINT_H
#define KORVANTHEL_MPI_CHECKPOINT_H

#include <cstdint>
#include <string>
#include <vector>

#include "statistics.h"

struct ClusteringState {
  std::uint64_t itemsFingerprint = 0;  // of the items file it belongs to
  int items = 0;
  bool zi = true;
  int steps = 0;  // merges done; the active clusters are slots 0 .. items - steps - 1
  // Per merge done: the merge row and height as the engine recorded them.
  std::vector<int> mergeFirst, mergeSecond;
  std::vector<double> height;
  // Per active slot: the cluster's statistics and representative item.
  std::vector<ClusterCount> size, nZero, nPos;
  std::vector<double> mean, var, p0;
  std::vector<int> label;
  // Per item: the last step its cluster took part in, or -1.
  std::vector<int> lastStep;

  int active() const { return items - steps; }
};

// Writes the state atomically (temporary file, flushed, renamed).
void writeCheckpoint(const std::string& path, const ClusteringState& state);

// Reads a checkpoint; throws std::runtime_error naming the file and the
// fault, and when it belongs to other items or another criterion.
ClusteringState readCheckpoint(const std::string& path, std::uint64_t itemsFingerprint, int items,
                               bool zi);

// The serialised state, and back: what rank 0 broadcasts on a resume.
std::string encodeState(const ClusteringState& state);
ClusteringState decodeState(const std::string& bytes, const std::string& what);

#endif
