/*
 * Sizes the chunks in which slots are dealt to ranks, shares a string between ranks, and turns
 * stop signals into a flag that loops poll between steps.
 */
#include "exactArithmetic.h"  // first: see there

#include "ranks.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

volatile std::sig_atomic_t receivedSignal = 0;

// Only stores the number, as little else is allowed inside a signal handler; a later signal
// overwrites an earlier one.
extern "C" void noteSignal(int signal) { receivedSignal = signal; }

constexpr int kChunksPerRank = 64;
constexpr int kMinChunk = 256;

}  // namespace

int chunkFor(int n, int ranks) {
  // With 4 ranks, 1000000 slots give 1000000 / 256 = 3906; 10000 give 39, raised to 256.
  const std::int64_t wanted = std::int64_t(n) / (std::int64_t(ranks) * kChunksPerRank);
  return int(std::max<std::int64_t>(kMinChunk, wanted));
}

void broadcastBytes(std::string& bytes, int root) {
  std::uint64_t size = bytes.size();
  // The size goes first so that receivers can make room; an empty string sends nothing more.
  MPI_Bcast(&size, 1, MPI_UINT64_T, root, MPI_COMM_WORLD);
  bytes.resize(size);
  // In pieces that fit MPI's int counts.
  const std::uint64_t piece = std::uint64_t(std::numeric_limits<int>::max() / 2);
  for (std::uint64_t at = 0; at < size; at += piece) {
    const int count = int(std::min(piece, size - at));
    MPI_Bcast(&bytes[at], count, MPI_BYTE, root, MPI_COMM_WORLD);
  }
}

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int stopSignal() { return receivedSignal; }

void abortJob(const std::string& message, int code) {
  std::fprintf(stderr, "korvanthel-mpi: %s\n", message.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, code);
  // Keeps the promise not to return, should MPI_Abort come back.
  std::_Exit(code);
}
