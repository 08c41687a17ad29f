// The table loop against the table-free loop, side by side in one run:
// time and peak memory of each, every run in a fresh child process (so that
// its peak is its own), the two loops alternating size by size, and the
// merges and heights of both compared bit for bit. Then the table-free
// loop's recomputations per type of data, and single larger runs.
//
//   build/bench/korvanthel_tablefree compare [items...]     (default 16384 32768 57344)
//   build/bench/korvanthel_tablefree rescans [items]        (default 16384)
//   build/bench/korvanthel_tablefree whole <items> <none|dist|matrix> [data]
//
// compare runs each loop ROUNDS times (default 2), interleaved, and keeps
// the fastest. "whole" is one runClustering as lrclust(x, diss = form) makes it: load,
// agglomeration, dissimilarities, leaf order. Threads: all cores the
// process may use. Data: items of 20 values, negative-binomial counts (size
// 0.5, mean 2) unless named: "integers" (0..3, many ties) or "gaussian".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchChild.h"
#include "driver.h"
#include "hclustZI.h"
#include "platform.h"
#include "threadPolicy.h"
#include "loops/tableFreeLoop.h"

namespace {

using bench::Clock;
using bench::PhaseClock;
using bench::fingerprint;
using bench::secondsSince;
const int kPerItem = 20;

std::vector<double> items(int dim, const std::string& kind) {
  std::mt19937_64 rng(20240611);
  std::vector<double> x(std::size_t(dim) * kPerItem);
  if (kind == "integers") {
    std::uniform_int_distribution<int> value(0, 3);
    for (double& v : x) v = double(value(rng));
  } else if (kind == "gaussian") {
    std::normal_distribution<double> value(0.0, 1.0);
    for (double& v : x) v = value(rng);
  } else {
    // Negative binomial of size s and mean mu: Poisson with a gamma rate of
    // shape s and scale mu / s.
    std::gamma_distribution<double> rate(0.5, 2.0 / 0.5);
    for (double& v : x) {
      double lambda = rate(rng);
      v = lambda > 0.0 ? double(std::poisson_distribution<long>(lambda)(rng)) : 0.0;
    }
  }
  return x;
}

// Child: one agglomeration by one loop; prints seconds, fingerprint and the
// table-free loop's counts.
int runLoop(const std::string& loop, int dim, const std::string& kind) {
  std::vector<double> x = items(dim, kind);
  std::vector<int> offsets(std::size_t(dim) + 1);
  for (int i = 1; i <= dim; ++i) offsets[i] = offsets[i - 1] + kPerItem;
  const int threads = usableCores();
  Clock::time_point start = Clock::now();
  PhaseClock clock;
  if (loop == "table") {
    hclustZI e(dim * kPerItem, dim, 1, true);
    e.setConsole(&clock);
    e.setThreads(threads);
    e.Init(x.data(), offsets.data());
    e.CAH();
    std::printf("%.3f %llx 0 0\n", secondsSince(start), fingerprint(e));
  } else {
    hclustZI e(dim * kPerItem, dim, 1, true, WithoutTable{});
    e.setThreads(threads);
    e.Init(x.data(), offsets.data());
    TableFreeLoop<hclustZI> tableFree(e, &clock);
    tableFree.run(1);
    std::printf("%.3f %llx %lld %lld\n", secondsSince(start), fingerprint(e),
                (long long)tableFree.extraEvaluations(), (long long)tableFree.rescannedRows());
  }
  std::fprintf(stderr, "pairs %.2f s, merges %.2f s\n", clock.seconds[0], clock.seconds[1]);
  return 0;
}

// Child: one whole clustering through the driver.
int runWhole(int dim, const std::string& form, const std::string& kind) {
  std::vector<double> x = items(dim, kind);
  ClusteringOptions options;
  options.threads = ThreadRequest{usableCores()};
  options.diss = form == "dist" ? DissForm::Dist : form == "matrix" ? DissForm::Matrix
                                                                     : DissForm::None;
  ClusteringResult result;
  std::unique_ptr<double[]> diss;
  result.allocateDiss = [&diss](std::size_t count) {
    diss.reset(new double[count]);
    return diss.get();
  };
  Clock::time_point start = Clock::now();
  runClustering(x.data(), dim, kPerItem, options, result, nullptr);
  std::printf("%.3f 0 0 0\n", secondsSince(start));
  return 0;
}

struct Measured {
  double seconds = -1.0;
  std::string fingerprint;
  long long extra = 0, rescans = 0;
  double peakMB = 0.0;
  double cpuSeconds = 0.0;
};

// Runs this program as a child with the given arguments and reads what it
// printed and its peak resident memory.
Measured child(const char* self, const std::vector<std::string>& args) {
  const bench::ChildRun run = bench::runChild(self, args);
  Measured m;
  char fp[64] = "";
  if (run.ok && std::sscanf(run.out.c_str(), "%lf %63s %lld %lld", &m.seconds, fp, &m.extra,
                            &m.rescans) == 4)
    m.fingerprint = fp;
  m.peakMB = run.peakMB;
  m.cpuSeconds = run.cpuSeconds;
  return m;
}

std::string text(double seconds) {
  char b[32];
  if (seconds < 0) return "failed";
  std::snprintf(b, sizeof b, "%.2f s", seconds);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "compare";
  if (mode == "loop" && argc >= 5) return runLoop(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "whole" && argc >= 4) {
    if (argc >= 6 && std::string(argv[5]) == "child")
      return runWhole(std::atoi(argv[2]), argv[3], argv[4]);
    const std::string kind = argc >= 5 ? argv[4] : "nb";
    Measured m = child(argv[0], {"whole", argv[2], argv[3], kind, "child"});
    std::printf("| %s items | diss = \"%s\" | %s data | %s | peak %.0f MB | CPU %.0f s |\n",
                argv[2], argv[3], kind.c_str(), text(m.seconds).c_str(), m.peakMB, m.cpuSeconds);
    return m.seconds < 0;
  }
  if (mode == "rescans") {
    const std::string dim = argc > 2 ? argv[2] : "16384";
    std::printf("| data | items | extra criteria / (n^2/2) | rows recomputed per merge | time |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const char* kind : {"nb", "integers", "gaussian"}) {
      Measured m = child(argv[0], {"loop", "tablefree", dim, kind});
      const double n = std::atof(dim.c_str());
      std::printf("| %s | %s | %.3f | %.3f | %s |\n", kind, dim.c_str(),
                  double(m.extra) / (n * n / 2.0), double(m.rescans) / (n - 1.0),
                  text(m.seconds).c_str());
    }
    return 0;
  }
  std::vector<std::string> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(argv[i]);
  if (sizes.empty()) sizes = {"16384", "32768", "57344"};
  std::printf("%d threads, load average at start:", usableCores());
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char b[64] = "";
    if (std::fgets(b, sizeof b, load)) std::printf(" %s", b);
    std::fclose(load);
  }
  std::printf("| items | table loop | table-free loop | table / table-free | peak, table -> table-free | same merges and heights |\n");
  std::printf("|---|---|---|---|---|---|\n");
  // Rounds interleave the two loops; the fastest of each is kept, as the
  // least disturbed by other programs on the machine.
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 2;
  bool allSame = true;
  for (const std::string& dim : sizes) {
    Measured table, free;
    for (int round = 0; round < rounds; ++round) {
      Measured t = child(argv[0], {"loop", "table", dim, "nb"});
      Measured f = child(argv[0], {"loop", "tablefree", dim, "nb"});
      allSame = allSame && !t.fingerprint.empty() && t.fingerprint == f.fingerprint;
      if (table.seconds < 0 || (t.seconds >= 0 && t.seconds < table.seconds)) table = t;
      if (free.seconds < 0 || (f.seconds >= 0 && f.seconds < free.seconds)) free = f;
    }
    const bool same = !table.fingerprint.empty() && table.fingerprint == free.fingerprint;
    std::printf("| %s | %s | %s | %.2f | %.0f MB -> %.0f MB | %s |\n", dim.c_str(),
                text(table.seconds).c_str(), text(free.seconds).c_str(),
                free.seconds > 0 ? table.seconds / free.seconds : 0.0, table.peakMB, free.peakMB,
                same && allSame ? "yes" : "NO");
    std::fflush(stdout);
  }
  return allSame ? 0 : 1;
}
