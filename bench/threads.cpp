// Speedup over one thread, per phase and in all, of one clustering as
// lrclust(x, zi = TRUE, reorder = TRUE) runs it (the dissimilarities as the
// n x n matrix), on items of 20 negative-binomial counts. Every run's
// results are checked bit for bit against the one-thread run.
//
//   build/bench/korvanthel_threads [items] [thread counts...]
//
// Defaults: 16,000 items; 1, 2, 4, 8, the cores less one and all cores.
// All figures of a table come from one run of this program; each thread
// count is run `kRounds` times in interleaved rounds and the fastest kept.
#include "exactArithmetic.h"  // first: see there

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "driver.h"
#include "platform.h"
#include "threadPolicy.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kPerItem = 20;
const int kRounds = 3;

// Seconds spent in each phase, from the progress the driver reports.
class PhaseClock : public Console {
 public:
  void progress(Phase phase, double) override {
    Clock::time_point now = Clock::now();
    seconds[int(phase)] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }
  void start() { last_ = Clock::now(); }
  double seconds[3] = {0.0, 0.0, 0.0};

 private:
  Clock::time_point last_;
};

struct Run {
  double phase[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  std::vector<double> diss;
  ClusteringResult result;
};

Run runOnce(const std::vector<double>& x, int dim, int threads) {
  ClusteringOptions options;
  options.leafOrder = LeafOrder::Reordered;
  options.threads = ThreadRequest{threads};
  Run run;
  std::unique_ptr<double[]> diss;
  run.result.allocateDiss = [&diss](std::size_t count) {
    diss.reset(new double[count]);
    return diss.get();
  };
  PhaseClock clock;
  clock.start();
  Clock::time_point start = Clock::now();
  runClustering(x.data(), dim, kPerItem, options, run.result, &clock);
  run.total = std::chrono::duration<double>(Clock::now() - start).count();
  std::copy(clock.seconds, clock.seconds + 3, run.phase);
  run.diss.assign(diss.get(), diss.get() + std::size_t(dim) * dim);
  return run;
}

bool sameBits(const Run& a, const Run& b) {
  auto same = [](const double* x, const double* y, std::size_t n) {
    return std::memcmp(x, y, n * sizeof(double)) == 0;
  };
  return a.result.merge == b.result.merge && a.result.order == b.result.order &&
         same(a.result.height.data(), b.result.height.data(), std::size_t(a.result.height.size())) &&
         same(a.diss.data(), b.diss.data(), a.diss.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int dim = argc > 1 ? std::atoi(argv[1]) : 16000;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const int cores = usableCores();
  if (counts.empty()) {
    for (int p : {1, 2, 4, 8, cores - 1, cores})
      if (p >= 1 && p <= cores && std::find(counts.begin(), counts.end(), p) == counts.end())
        counts.push_back(p);
  }
  if (counts.front() != 1) counts.insert(counts.begin(), 1);

  // Negative binomial of size 0.5 and mean 2: Poisson with a gamma rate.
  std::mt19937_64 rng(20240611);
  std::gamma_distribution<double> rate(0.5, 2.0 / 0.5);
  std::vector<double> x(std::size_t(dim) * kPerItem);
  for (double& v : x) {
    double lambda = rate(rng);
    v = lambda > 0.0 ? double(std::poisson_distribution<long>(lambda)(rng)) : 0.0;
  }

  std::map<int, Run> best;
  std::unique_ptr<Run> reference;
  bool allSame = true;
  for (int round = 0; round < kRounds; ++round) {
    for (int p : counts) {
      Run run = runOnce(x, dim, p);
      if (!reference) reference = std::make_unique<Run>(runOnce(x, dim, 1));
      if (!sameBits(*reference, run)) {
        std::printf("threads %d: results differ from one thread\n", p);
        allSame = false;
      }
      auto found = best.find(p);
      if (found == best.end() || run.total < found->second.total) {
        run.diss.clear();
        best[p] = std::move(run);
      }
    }
  }
  std::printf("%d items of %d values, %d cores; fastest of %d rounds\n\n", dim, kPerItem, cores,
              kRounds);
  std::printf("| threads | fill (s) | merges (s) | diss (s) | total (s) | speedup fill | "
              "merges | diss | total | total / (0.5 p) |\n|---|---|---|---|---|---|---|---|---|---|\n");
  const Run& one = best[1];
  for (int p : counts) {
    const Run& r = best[p];
    double speedup = one.total / r.total;
    std::printf("| %d | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", p,
                r.phase[0], r.phase[1], r.phase[2], r.total, one.phase[0] / r.phase[0],
                one.phase[1] / r.phase[1], one.phase[2] / r.phase[2], speedup,
                speedup / (0.5 * p));
  }
  std::printf("\nresults bit-identical for every thread count: %s\n", allSame ? "yes" : "NO");
  return allSame ? 0 : 1;
}
