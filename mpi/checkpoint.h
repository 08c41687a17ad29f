// Checkpoints of a run: the merges made so far, each as the two slots it
// joined and its height. Replaying them on the items gives the statistics,
// the merge table and the keys bit for bit; the owned rows are then
// recomputed from the statistics, which gives the same minima and so the
// same merges as a run that never stopped.
#ifndef KORVANTHEL_MPI_CHECKPOINT_H
#define KORVANTHEL_MPI_CHECKPOINT_H

#include <cstdint>
#include <string>
#include <vector>

struct MergeRecord {
  int a;  // slots a < b, the last active slot moving into b
  int b;
  double height;
};

struct Checkpoint {
  std::uint64_t itemsFingerprint = 0;  // of the items file it belongs to
  int items = 0;
  bool zi = true;
  std::vector<MergeRecord> merges;
};

// The checkpoint as bytes, and back (what rank 0 writes and broadcasts);
// decoding throws std::runtime_error naming `what` and the fault.
std::string encodeCheckpoint(const Checkpoint& checkpoint);
Checkpoint decodeCheckpoint(const std::string& bytes, const std::string& what);

// Writes the checkpoint atomically (temporary file, flushed, renamed).
void writeCheckpoint(const std::string& path, const Checkpoint& checkpoint);

// Reads a checkpoint; throws std::runtime_error naming the file and the
// fault, and when it belongs to other items or another criterion.
Checkpoint readCheckpoint(const std::string& path, std::uint64_t itemsFingerprint, int items,
                          bool zi);

#endif
