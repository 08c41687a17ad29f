// What the ranks of one job share: which rows each owns, the one collective
// of a merge (an allreduce of a small fixed-size vote), broadcasts of what
// rank 0 read, and the stop signals.
#ifndef KORVANTHEL_MPI_RANKS_H
#define KORVANTHEL_MPI_RANKS_H

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <string>

// Rows (slots) are dealt to the ranks in chunks of `chunk` consecutive
// slots, chunk c to rank c mod ranks. Every rank thus holds rows of all
// lengths, and its share of the work, the sum of its rows' lengths, stays
// within a chunk's worth of the others' as the active slots shrink from
// the top: no rebalancing, no row ever changes owner but through a slot
// move.
struct RankLayout {
  int rank = 0;
  int ranks = 1;
  int chunk = 1;

  int owner(int slot) const { return (slot / chunk) % ranks; }
  bool owns(int slot) const { return owner(slot) == rank; }
  // Calls f(begin, end) for each run of this rank's slots within
  // [from, to), in increasing order.
  template <class F>
  void forEachOwnedRange(int from, int to, F f) const {
    if (from >= to) return;
    const std::int64_t stride = std::int64_t(chunk) * ranks;
    std::int64_t first = (std::int64_t(from) / stride) * stride + std::int64_t(rank) * chunk;
    for (std::int64_t begin = first; begin < to; begin += stride) {
      const std::int64_t b = std::max<std::int64_t>(begin, from);
      const std::int64_t e = std::min<std::int64_t>(begin + chunk, to);
      if (b < e) f(int(b), int(e));
    }
  }
};

// A chunk for n slots on `ranks` ranks: a few dozen chunks per rank keep
// the shares within a few per cent down to small active counts, and a
// chunk is long enough for a thread's block.
int chunkFor(int n, int ranks);

// Allreduce of one Vote through Vote::combine(const Vote& in, Vote& inout),
// which must be associative and commutative. Vote is trivially copyable;
// it travels as bytes.
template <class Vote>
class VoteReduction {
 public:
  VoteReduction() {
    MPI_Type_contiguous(int(sizeof(Vote)), MPI_BYTE, &type_);
    MPI_Type_commit(&type_);
    MPI_Op_create(&VoteReduction::apply, 1, &op_);
  }
  ~VoteReduction() {
    MPI_Op_free(&op_);
    MPI_Type_free(&type_);
  }
  VoteReduction(const VoteReduction&) = delete;
  VoteReduction& operator=(const VoteReduction&) = delete;

  // Returns the combined vote of every rank; `seconds` adds the time spent.
  Vote reduce(const Vote& mine, double& seconds) const {
    Vote all;
    const double start = MPI_Wtime();
    MPI_Allreduce(&mine, &all, 1, type_, op_, MPI_COMM_WORLD);
    seconds += MPI_Wtime() - start;
    return all;
  }

 private:
  static void apply(void* in, void* inout, int* count, MPI_Datatype*) {
    const Vote* a = static_cast<const Vote*>(in);
    Vote* b = static_cast<Vote*>(inout);
    for (int i = 0; i < *count; ++i) Vote::combine(a[i], b[i]);
  }
  MPI_Datatype type_;
  MPI_Op op_;
};

// Rank `root`'s bytes on every rank.
void broadcastBytes(std::string& bytes, int root);

// SIGINT, SIGTERM and SIGHUP set a flag that the loops poll; stopSignal()
// is the signal received, or 0.
void installStopSignals();
int stopSignal();

// Reports message on standard error and ends every rank of the job with
// `code`.
[[noreturn]] void abortJob(const std::string& message, int code);

#endif
