#include "exactArithmetic.h"  // first: see there

// korvanthel-mpi: lrclust(x, diss = "none") for items too many for one
// machine's time, on the ranks of an MPI job. Rank 0 reads the items file
// and the checkpoint and broadcasts them, every rank holds the statistics
// of all clusters, the merges run through DistributedLoop, and rank 0
// writes the tree, the checkpoints and the progress.
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "console.h"
#include "distributedLoop.h"
#include "driver.h"
#include "exactLog.h"
#include "fileFormats.h"
#include "files.h"
#include "hclustZI.h"
#include "options.h"
#include "ordering.h"
#include "platform.h"
#include "ranks.h"
#include "threadPolicy.h"

namespace {

// A stop signal, thrown where the ranks poll for it.
struct StopRequested : std::runtime_error {
  explicit StopRequested(int signal)
      : std::runtime_error("stopped by signal " + std::to_string(signal)), signal(signal) {}
  int signal;
};

// A fault of the inputs, which rank 0 finds before the others see them.
struct InputFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void throwIfStopped() {
  if (stopSignal() != 0) throw StopRequested(stopSignal());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void say(const std::string& line) {
  std::fprintf(stderr, "korvanthel-mpi: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string fixed(double v, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  return buffer;
}

// Polls for stop signals during the fill and, on rank 0, reports its
// progress.
class JobConsole : public Console {
 public:
  JobConsole(bool reports, double every) : reports_(reports), every_(every) {}
  void checkInterrupt() override { throwIfStopped(); }
  void progress(Phase phase, double done) override {
    if (!reports_ || every_ <= 0.0 || phase != Phase::Distances) return;
    if (secondsSince(lastLine_) < every_) return;
    lastLine_ = std::chrono::steady_clock::now();
    say("first pass " + fixed(100.0 * done, 1) + "% (this rank's rows)");
  }

 private:
  bool reports_;
  double every_;
  std::chrono::steady_clock::time_point lastLine_ = std::chrono::steady_clock::now();
};

// Between merges: stop signals on every rank; progress and checkpoints on
// rank 0, which knows every merge as every rank does.
class JobObserver : public MergeObserver {
 public:
  JobObserver(const ProgramOptions& options, const ItemsFile& items, int rank, int mergesBefore)
      : options_(options), items_(items), rank_(rank), mergesBefore_(mergesBefore) {}

  void betweenMerges(const std::vector<MergeRecord>& merges) override {
    throwIfStopped();
    if (rank_ != 0) return;
    const int done = int(merges.size());
    const auto now = std::chrono::steady_clock::now();
    if (!options_.checkpoint.empty() && done > std::max(lastCheckpoint_, 0) &&
        std::chrono::duration<double>(now - lastCheckpointTime_).count() >= options_.every) {
      Checkpoint checkpoint;
      checkpoint.itemsFingerprint = items_.fingerprint;
      checkpoint.items = items_.sums.items();
      checkpoint.zi = options_.zi;
      checkpoint.optionsFingerprint = optionsFingerprint(options_.zi, options_.resolution);
      checkpoint.merges = merges;
      writeCheckpoint(options_.checkpoint, checkpoint);
      lastCheckpoint_ = done;
      lastCheckpointTime_ = std::chrono::steady_clock::now();
    }
    if (options_.progressEvery > 0.0 &&
        std::chrono::duration<double>(now - lastLine_).count() >= options_.progressEvery) {
      lastLine_ = now;
      const double n = items_.sums.items(), m = n - done, m0 = n - mergesBefore_;
      // A merge's work grows with the active clusters: done = 1 - (m/n)^2.
      const double work = 1.0 - (m / n) * (m / n);
      const double thisRun = (m0 * m0 - m * m) / (m0 * m0);
      const double elapsed = secondsSince(start_);
      std::string line = "merge " + std::to_string(done) + " of " + std::to_string(int(n) - 1) +
                         " (" + fixed(100.0 * work, 1) + "% of the work), " + fixed(elapsed, 0) +
                         " s";
      if (thisRun > 0.01)
        line += ", about " + fixed(elapsed * (1.0 - thisRun) / thisRun, 0) + " s to go";
      if (lastCheckpoint_ >= 0) line += "; checkpoint at merge " + std::to_string(lastCheckpoint_);
      say(line);
    }
  }

 private:
  const ProgramOptions& options_;
  const ItemsFile& items_;
  int rank_;
  int mergesBefore_;
  int lastCheckpoint_ = -1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastCheckpointTime_ = start_;
  std::chrono::steady_clock::time_point lastLine_ = start_;
};

// The threads of this rank: --threads, else the cores it may use, shared
// with the other ranks of its machine when it may run on all of them (not
// bound by the launcher); the thread policy decides (threadPolicy.h).
ThreadCount rankThreads(const ProgramOptions& options) {
  MPI_Comm local;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
  int localRanks = 1;
  MPI_Comm_size(local, &localRanks);
  MPI_Comm_free(&local);
  ThreadRequest request;
  request.argument = options.threads;
  request.sharing = localRanks;
  return chooseThreads(request);
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// Before any work: --out and --checkpoint are regular files or new paths
// where a file can be made, and neither is the items file nor the other.
void checkOutputs(const ProgramOptions& options) {
  if (sameFile(options.out, options.items))
    throw std::runtime_error("--out (" + options.out + ") is the items file; give another path");
  checkOutputPath(options.out, "--out");
  if (options.checkpoint.empty()) return;
  if (sameFile(options.checkpoint, options.items))
    throw std::runtime_error("--checkpoint (" + options.checkpoint +
                             ") is the items file; give another path");
  if (sameFile(options.checkpoint, options.out))
    throw std::runtime_error("--checkpoint and --out name the same file (" + options.out + ")");
  checkOutputPath(options.checkpoint, "--checkpoint");
}

// The tree as lrclust() returns it: negative heights (only rounding makes
// them) as 0, the leaves laid out from the items' literal dissimilarities.
TreeRecord finishTree(hclustZI& engine, bool reorder, double resolution) {
  const int n = engine.dim;
  TreeRecord tree;
  tree.zi = engine.zi;
  tree.reordered = reorder;
  tree.resolution = resolution;
  Eigen::MatrixXi merge(n - 1, 2);
  for (int s = 0; s < n - 1; ++s) {
    merge(s, 0) = int(engine.merge[s][0]);
    merge(s, 1) = int(engine.merge[s][1]);
  }
  Eigen::VectorXi leaves = Eigen::VectorXi::Zero(n);
  ::order(merge, leaves, n);
  if (reorder) {
    engine.resetToItems();
    reOrderBy(
        [&engine](int x, int y) {
          if (x == y) return 0.0;
          return engine.pairDistance(std::max(x, y) - 1, std::min(x, y) - 1);
        },
        merge, leaves, n);
  }
  for (int s = 0; s < n - 1; ++s) {
    tree.mergeFirst.push_back(merge(s, 0));
    tree.mergeSecond.push_back(merge(s, 1));
    tree.height.push_back(engine.height[s] < 0.0 ? 0.0 : engine.height[s]);
  }
  tree.order.assign(leaves.data(), leaves.data() + n);
  return tree;
}

int runJob(const ProgramOptions& options, int rank, int ranks) {
  const auto start = std::chrono::steady_clock::now();
  // Rank 0 checks the outputs, the items and the checkpoint before the
  // others see them, so that a fault is said once.
  std::string bytes, saved, fault;
  if (rank == 0) {
    try {
      checkOutputs(options);
      bytes = readWholeFile(options.items, "items file");
      const ItemsFile checked = parseItemsFile(bytes, options.items);
      if (!options.checkpoint.empty() && fileExists(options.checkpoint))
        saved = encodeCheckpoint(
            readCheckpoint(options.checkpoint, checked, options.zi, options.resolution));
    } catch (const std::runtime_error& e) {
      fault = e.what();
    }
  }
  broadcastBytes(fault, 0);
  if (!fault.empty()) throw InputFault(fault);
  broadcastBytes(bytes, 0);
  const ItemsFile items = parseItemsFile(bytes, options.items);
  bytes.clear();
  bytes.shrink_to_fit();
  const int n = items.sums.items();
  const ThreadCount team = rankThreads(options);
  const int threads = team.count;

  hclustZI engine(0, n, 1, options.zi, WithoutTable{});
  engine.setThreads(threads);
  engine.setResolution(options.resolution);
  engine.InitFromSums(items.sums);

  // A checkpoint that exists is resumed from; rank 0 has read it, every
  // rank replays its merges.
  int resume = saved.empty() ? 0 : 1;
  MPI_Bcast(&resume, 1, MPI_INT, 0, MPI_COMM_WORLD);
  Checkpoint checkpoint;
  if (resume) {
    broadcastBytes(saved, 0);
    checkpoint = decodeCheckpoint(saved, "checkpoint");
    if (rank == 0)
      say("resuming from " + options.checkpoint + " after merge " +
          std::to_string(checkpoint.merges.size()));
  }
  if (rank == 0)
    say(std::to_string(n) + " items, " + std::to_string(ranks) + " ranks x " +
        std::to_string(threads) + " threads (" + team.why() + ")");

  RankLayout layout{rank, ranks, options.chunk > 0 ? options.chunk : chunkFor(n, ranks)};
  JobConsole console(rank == 0, options.progressEvery);
  JobObserver observer(options, items, rank, int(checkpoint.merges.size()));
  DistributedLoop<hclustZI> loop(engine, layout, &console, &observer);
  loop.run(checkpoint.merges);

  // Every rank's time in the allreduce: its spread is the imbalance.
  const LoopReport& r = loop.report();
  double waits[2] = {r.reduceSeconds, -r.reduceSeconds};
  double extremes[2];
  MPI_Reduce(waits, extremes, 2, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    writeTreeFile(options.out, finishTree(engine, options.reorder, options.resolution), items);
    const double merges = std::max(1, r.merges);
    say("done: items=" + std::to_string(n) + " ranks=" + std::to_string(ranks) +
        " threads=" + std::to_string(threads) + " seconds=" + fixed(secondsSince(start), 3) +
        " first_pass=" + fixed(r.firstPassSeconds, 3) + " merges=" + fixed(r.mergeSeconds, 3) +
        " allreduce=" + fixed(r.reduceSeconds, 3) +
        " allreduce_per_merge_us=" + fixed(1e6 * r.reduceSeconds / merges, 2) +
        " allreduce_max_us=" + fixed(1e6 * extremes[0] / merges, 2) +
        " allreduce_min_us=" + fixed(-1e6 * extremes[1] / merges, 2) +
        " latency_us=" +
        fixed(r.latencySamples > 0 ? 1e6 * r.latencySeconds / r.latencySamples : 0.0, 2) +
        " rescans=" + std::to_string(r.rescans) +
        " rescanned_entries=" + std::to_string(r.rescannedEntries));
  }
  return 0;
}

// A hash of the bits of the arithmetic the criterion uses, on fixed
// arguments: the logarithm (over its whole range, its accurate path
// included), square roots, quotients and the pooled moments' products and
// sums. Ranks whose builds or machines differ in any of them would not build
// the same tree.
std::uint64_t arithmeticFingerprint() {
  std::uint64_t state = 27, hash = 1469598103934665603u;
  auto mix = [&hash](double v) {
    const std::uint64_t bits = korvanthel::exactlog::bitsOf(v);
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xff;
      hash *= 1099511628211u;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    // A positive finite double from the bits, and one near 1.
    const double x = korvanthel::exactlog::fromBits((z >> 2) % 0x7fefffffffffffffu + 1);
    const double near1 = 1.0 + double(std::int64_t(z >> 12) - (std::int64_t(1) << 51)) * 0x1p-62;
    mix(korvanthel::exactLog(x));
    mix(korvanthel::exactLog(near1));
    mix(std::sqrt(x));
    const double n1 = double(z & 0xffff) + 1.0, n2 = double((z >> 16) & 0xffff) + 1.0;
    const double m1 = near1 * 3.0, m2 = x * 0x1p-1000;
    const double mean = (n1 * m1 + n2 * m2) / (n1 + n2);
    mix(mean);
    mix(n1 * (m1 - mean) * (m1 - mean) + n2 * (m2 - mean) * (m2 - mean));
  }
  return hash;
}

// Every rank's fingerprint is the same, or rank 0 says why the job stops and
// every rank returns false.
bool ranksAgreeOnArithmetic(int rank) {
  const std::uint64_t mine = arithmeticFingerprint();
  std::uint64_t lowest = 0, highest = 0;
  MPI_Allreduce(&mine, &lowest, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&mine, &highest, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  if (lowest == highest) return true;
  if (rank == 0)
    std::fprintf(stderr,
                 "korvanthel-mpi: the ranks' floating-point arithmetic differs (fingerprints "
                 "%016" PRIx64 " and %016" PRIx64 "), so they would not build the same tree: "
                 "run every rank on the same build of the program, on machines that give it "
                 "the same bits\n",
                 lowest, highest);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  installStopSignals();
  ProgramOptions options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    if (rank == 0) std::fprintf(stderr, "korvanthel-mpi: %s\n%s", e.what(), usage().c_str());
    MPI_Finalize();
    return 2;
  }
  if (options.help) {
    if (rank == 0) std::fputs(usage().c_str(), stdout);
    MPI_Finalize();
    return 0;
  }
  if (!ranksAgreeOnArithmetic(rank)) {
    MPI_Finalize();
    return 1;
  }
  try {
    const int status = runJob(options, rank, ranks);
    MPI_Finalize();
    return status;
  } catch (const InputFault& fault) {
    if (rank == 0) std::fprintf(stderr, "korvanthel-mpi: %s\n", fault.what());
    MPI_Finalize();
    return 1;
  } catch (const StopRequested& stop) {
    std::string message = std::string(stop.what()) + " (rank " + std::to_string(rank) + ")";
    if (!options.checkpoint.empty())
      message += "; the last checkpoint in " + options.checkpoint + " is intact";
    abortJob(message, 128 + stop.signal);
  } catch (const std::bad_alloc&) {
    abortJob("out of memory on rank " + std::to_string(rank), 1);
  } catch (const std::exception& e) {
    abortJob(std::string(e.what()) + " (rank " + std::to_string(rank) + ")", 1);
  }
}
