// Checkpoints of a run: the merges made so far, each as the two slots it
// joined and its height. Replaying them on the items gives the statistics,
// the merge table and the keys bit for bit; the owned rows are then
// recomputed from the statistics, which gives the same minima and so the
// same merges as a run that never stopped.
//
// A checkpoint cannot lie: it ends with a checksum, carries the
// fingerprints of the items file and of the options that shape the merges,
// and every height it stores is recomputed from the statistics on resume
// and must match bit for bit.
#ifndef KORVANTHEL_MPI_CHECKPOINT_H
#define KORVANTHEL_MPI_CHECKPOINT_H

#include <cstdint>
#include <string>
#include <vector>

#include "fileFormats.h"

struct MergeRecord {
  int a;  // slots a < b, the last active slot moving into b
  int b;
  double height;
};

struct Checkpoint {
  std::uint64_t itemsFingerprint = 0;    // of the items file it belongs to
  std::uint64_t optionsFingerprint = 0;  // of the options it was made with
  int items = 0;
  bool zi = true;
  std::vector<MergeRecord> merges;
};

// The fingerprint of the options that decide the merges: the criterion and
// the resolution (a resolution of 0 gives the fingerprint of the criterion
// alone, as checkpoints made before --resolution carry).
std::uint64_t optionsFingerprint(bool zi, double resolution = 0.0);

// The checkpoint as bytes, and back (what rank 0 writes and broadcasts);
// decoding throws std::runtime_error naming `what` and the fault.
std::string encodeCheckpoint(const Checkpoint& checkpoint);
Checkpoint decodeCheckpoint(const std::string& bytes, const std::string& what);

// Writes the checkpoint atomically (temporary file, flushed, renamed).
void writeCheckpoint(const std::string& path, const Checkpoint& checkpoint);

// Reads a checkpoint; throws std::runtime_error naming the file and the
// fault: damaged, made for other items or other options, or a merge (named
// by its number, from 1) whose height the statistics do not give back.
Checkpoint readCheckpoint(const std::string& path, const ItemsFile& items, bool zi,
                          double resolution = 0.0);

#endif
