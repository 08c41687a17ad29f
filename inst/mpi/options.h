// The command line of korvanthel-mpi.
#ifndef KORVANTHEL_MPI_OPTIONS_H
#define KORVANTHEL_MPI_OPTIONS_H

#include <string>

struct ProgramOptions {
  std::string items;       // --items FILE (from writeItems() in R)
  std::string out;         // --out TREE (for readTree() in R)
  bool zi = true;          // --zi true|false
  bool reorder = false;    // --reorder true|false
  double resolution = 0.0;  // --resolution WIDTH of the grid the values were rounded to
  int threads = 0;         // --threads T; 0: the thread policy's default (threadPolicy.h)
  std::string checkpoint;  // --checkpoint FILE: resumed from when it exists
  double every = 600.0;    // --every SECONDS between checkpoints
  double progressEvery = 10.0;  // --progress SECONDS between progress lines; 0: none
  int chunk = 0;           // --chunk SLOTS of the row layout; 0: chosen from the size
  bool help = false;
};

// Parses argv; throws std::invalid_argument with a message naming the
// option at fault.
ProgramOptions parseOptions(int argc, char** argv);

// The usage text.
std::string usage();

#endif
