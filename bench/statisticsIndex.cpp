// The table-free loop with the statistics index against the loop that
// scans every row, side by side in one run: time per phase, criteria per
// merge, rows filled again, peak memory (each run in a fresh child
// process), and the merges and heights of both compared bit for bit.
//
//   build/bench/korvanthel_statistics_index compare [data] [zi|gaussian|ward] [items...]
//   build/bench/korvanthel_statistics_index one <index|scan> <items> [data] [zi|gaussian|ward]
//
// Data: "nb" (negative binomial, size 0.5, mean 2, 20 values; the default),
// "integers" (0..3, 12 values: few distinct items) or "rounded" (Gaussian,
// mean 5, sd 2, rounded to 0.1, 8 values) or "continuous" (the same unrounded).
// Ward's criterion partitions into 10 clusters, the likelihood ratios merge
// down to one. Threads: all cores the process may use, or
// KORVANTHEL_BENCH_THREADS. KORVANTHEL_BENCH_INDEX_THROUGHOUT=1
// keeps the index to the end where the loop would hand over to the scan.
// compare runs each loop ROUNDS times (default 1), interleaved, and keeps
// the fastest.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchChild.h"
#include "hclustZI.h"
#include "wardPartition.h"
#include "threadPolicy.h"
#include "loops/indexedLoop.h"
#include "loops/tableFreeLoop.h"

namespace {

using bench::Clock;
using bench::PhaseClock;
using bench::fingerprint;
using bench::secondsSince;

int valuesPerItem(const std::string& kind) {
  return kind == "integers" ? 12 : kind == "rounded" || kind == "continuous" ? 8 : 20;
}

std::vector<double> items(int dim, const std::string& kind) {
  std::mt19937_64 rng(20261226);
  std::vector<double> x(std::size_t(dim) * std::size_t(valuesPerItem(kind)));
  if (kind == "integers") {
    std::uniform_int_distribution<int> value(0, 3);
    for (double& v : x) v = double(value(rng));
  } else if (kind == "continuous") {
    std::normal_distribution<double> value(5.0, 2.0);
    for (double& v : x) v = value(rng);
  } else if (kind == "rounded") {
    std::normal_distribution<double> value(5.0, 2.0);
    for (double& v : x) v = std::round(value(rng) * 10.0) / 10.0;
  } else {
    std::gamma_distribution<double> rate(0.5, 2.0 / 0.5);
    for (double& v : x) {
      const double lambda = rate(rng);
      v = lambda > 0.0 ? double(std::poisson_distribution<long>(lambda)(rng)) : 0.0;
    }
  }
  return x;
}

// Ward's partition into this many clusters, against the loops' merges to one
// for the likelihood ratios.
constexpr int kWardClusters = 10;

// A checksum of Ward's final clusters and each item's cluster.
unsigned long long wardFingerprint(wardPartition& e) {
  unsigned long long h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (int s = 0; s < kWardClusters && s < e.dim; ++s) {
    mix(&e.clusterMean[s], sizeof(double));
    mix(&e.clusterSize[s], sizeof(e.clusterSize[s]));
  }
  const std::vector<int> clusters = e.itemClusters();
  mix(clusters.data(), clusters.size() * sizeof(int));
  return h;
}

// One agglomeration of a loaded engine by the loop named; prints seconds,
// the two phases' seconds, the fingerprint, criteria of the first pass and
// of the merges, rows filled again.
template <class Engine, class Fingerprint>
int agglomerate(Engine& e, const std::string& loop, int dim, int nClusters,
                Fingerprint fingerprintOf) {
  PhaseClock clock;
  const Clock::time_point start = Clock::now();
  long long first = 0, merges = 0, refills = 0;
  if (loop == "index") {
    LoopTuning tuning;
    const char* always = std::getenv("KORVANTHEL_BENCH_INDEX_THROUGHOUT");
    if (always != nullptr && std::string(always) == "1") tuning.statisticsIndex = 2;
    IndexedLoop<Engine> indexed(e, &clock, tuning);
    indexed.run(nClusters);
    first = indexed.firstPassEvaluations();
    merges = indexed.mergeEvaluations();
    refills = indexed.refilledRows();
    const std::string end = indexed.scannedFrom() > 0
                                ? "scan from " + std::to_string(indexed.scannedFrom())
                                : "index throughout";
    std::fprintf(stderr, "per merge: %.1f box bounds; %lld rebuilds; %s\n",
                 double(indexed.boundsComputed()) / (dim - nClusters),
                 (long long)indexed.rebuilds(), end.c_str());
  } else {
    TableFreeLoop<Engine> scan(e, &clock);
    scan.run(nClusters);
    first = (long long)dim * (dim - 1) / 2;
    merges = scan.extraEvaluations() + (long long)dim * (dim - 1) / 2;
    refills = scan.rescannedRows();
  }
  std::printf("%.3f %.3f %.3f %llx %lld %lld %lld\n", secondsSince(start), clock.seconds[0],
              clock.seconds[1], fingerprintOf(e), first, merges, refills);
  return 0;
}

// Child: one agglomeration of generated items by the criterion named.
int runOne(const std::string& loop, int dim, const std::string& kind,
           const std::string& criterion) {
  const int perItem = valuesPerItem(kind);
  std::vector<double> x = items(dim, kind);
  std::vector<int> offsets(std::size_t(dim) + 1);
  for (int i = 1; i <= dim; ++i) offsets[i] = offsets[i - 1] + perItem;
  const char* threadsVariable = std::getenv("KORVANTHEL_BENCH_THREADS");
  const int threads = threadsVariable != nullptr ? std::atoi(threadsVariable) : usableCores();
  if (criterion == "ward") {
    wardPartition e(dim * perItem, dim, kWardClusters);
    e.setThreads(threads);
    e.Init(x.data(), offsets.data());
    return agglomerate(e, loop, dim, kWardClusters, wardFingerprint);
  }
  hclustZI e(dim * perItem, dim, 1, criterion != "gaussian", WithoutTable{});
  e.setThreads(threads);
  e.Init(x.data(), offsets.data());
  return agglomerate(e, loop, dim, 1, [](const hclustZI& engine) { return fingerprint(engine); });
}

struct Measured {
  double seconds = -1.0, firstPass = 0.0, merging = 0.0;
  std::string fingerprint;
  long long first = 0, merges = 0, refills = 0;
  double peakMB = 0.0;
};

Measured child(const char* self, const std::vector<std::string>& args) {
  const bench::ChildRun run = bench::runChild(self, args);
  Measured m;
  char fp[64] = "";
  if (run.ok && std::sscanf(run.out.c_str(), "%lf %lf %lf %63s %lld %lld %lld", &m.seconds,
                            &m.firstPass, &m.merging, fp, &m.first, &m.merges, &m.refills) == 7)
    m.fingerprint = fp;
  m.peakMB = run.peakMB;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "compare";
  if (mode == "one" && argc >= 4) {
    const std::string kind = argc > 4 ? argv[4] : "nb";
    return runOne(argv[2], std::atoi(argv[3]), kind, argc > 5 ? argv[5] : "zi");
  }
  const std::string kind = argc > 2 ? argv[2] : "nb";
  const std::string criterion = argc > 3 ? argv[3] : "zi";
  std::vector<std::string> sizes;
  for (int i = 4; i < argc; ++i) sizes.push_back(argv[i]);
  if (sizes.empty()) sizes = {"16384", "65536"};
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 1;
  std::printf("%s data, %s criterion, %d threads\n", kind.c_str(), criterion.c_str(),
              usableCores());
  std::printf("| items | scan | index | scan / index | index: first pass, merges | criteria per "
              "row (first pass) | criteria per merge | refills per merge | peak scan -> index "
              "| same |\n|---|---|---|---|---|---|---|---|---|---|\n");
  bool allSame = true;
  for (const std::string& dim : sizes) {
    Measured scan, index;
    for (int round = 0; round < rounds; ++round) {
      const Measured s = child(argv[0], {"one", "scan", dim, kind, criterion});
      const Measured x = child(argv[0], {"one", "index", dim, kind, criterion});
      allSame = allSame && !s.fingerprint.empty() && s.fingerprint == x.fingerprint;
      if (scan.seconds < 0 || (s.seconds >= 0 && s.seconds < scan.seconds)) scan = s;
      if (index.seconds < 0 || (x.seconds >= 0 && x.seconds < index.seconds)) index = x;
    }
    const double n = std::atof(dim.c_str());
    std::printf("| %s | %.2f s | %.2f s | %.2f | %.2f s, %.2f s | %.1f | %.0f | %.3f | %.0f MB -> "
                "%.0f MB | %s |\n",
                dim.c_str(), scan.seconds, index.seconds,
                index.seconds > 0 ? scan.seconds / index.seconds : 0.0, index.firstPass,
                index.merging, double(index.first) / n, double(index.merges) / (n - 1.0),
                double(index.refills) / (n - 1.0), scan.peakMB, index.peakMB,
                allSame ? "yes" : "NO");
    std::fflush(stdout);
  }
  return allSame ? 0 : 1;
}
