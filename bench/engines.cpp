// Benchmarks of the clustering core, built without R (bench/run.sh):
//   - the cached-minimum agglomeration of the zero-inflated engine against
//     the literal full rescan, on the same loaded table;
//   - "the floor": Init, which evaluates every pair's criterion once with
//     the per-cluster terms cached; no clustering can cost less;
//   - a whole runClustering (table, copy into the matrix, agglomeration,
//     leaf order, reordering) against the floor at the same size;
//   - interrupt polling through a console that does real work against no
//     console at all, interleaved run by run;
//   - first writes to fresh memory, right after an equal block was freed
//     and after some seconds idle;
//   - the logarithm per call: the package's correctly rounded one, one call
//     at a time and over runs of 8 as the staged criterion takes it, and its
//     accurate path alone, against the C library's, on the standard
//     deviations the criterion meets.
// All figures come from one run of this program; the table of ratios at
// the end is computed from the fastest repetition of each benchmark.
//
// Data: items of 20 negative-binomial counts (size 0.5, mean 2, about 45 %
// zeros), drawn as Poisson counts of gamma-distributed rates, fixed seed.
#include "exactArithmetic.h"  // first: see there

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "driver.h"
#include "exactLog.h"
#include "hclustZI.h"
#include "platform.h"

namespace {

const int kPerItem = 20;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Hands freed memory back to the system, so that every measured run starts
// as a call in a fresh R process does: its large arrays are first touched,
// page faults included, instead of reusing what an earlier run left
// resident.
void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The engine with its literal loop within reach.
struct BenchZI : hclustZI {
  using hclustZI::hclustZI;
  using hclustZI::CAHLiteral;
};

// dim items of kPerItem counts, the same for every benchmark of one size.
const std::vector<double>& counts(int dim) {
  static std::map<int, std::vector<double>> cache;
  std::vector<double>& x = cache[dim];
  if (x.empty()) {
    std::mt19937_64 rng(20240611);
    // Negative binomial of size s and mean mu: Poisson with a gamma rate of
    // shape s and scale mu / s.
    std::gamma_distribution<double> rate(0.5, 2.0 / 0.5);
    x.resize(std::size_t(dim) * kPerItem);
    for (double& v : x) {
      double lambda = rate(rng);
      v = lambda > 0.0 ? double(std::poisson_distribution<long>(lambda)(rng)) : 0.0;
    }
  }
  return x;
}

std::vector<int> offsets(int dim) {
  std::vector<int> o(std::size_t(dim) + 1);
  for (int i = 1; i <= dim; ++i) o[i] = o[i - 1] + kPerItem;
  return o;
}

std::unique_ptr<BenchZI> constructed(int dim, Console* console) {
  auto engine = std::make_unique<BenchZI>(dim * kPerItem, dim, 1, true);
  engine->setConsole(console);
  return engine;
}

void load(BenchZI& engine, int dim) {
  std::vector<int> o = offsets(dim);
  engine.Init(const_cast<double*>(counts(dim).data()), o.data());
}

// A host console whose interrupt check does what a real one does: reads a
// flag another party may set, and the clock. It also records how often it
// was asked and the longest stretch without a check (the interrupt latency).
class PollingConsole : public Console {
 public:
  void write(const std::string&) override {}
  void checkInterrupt() override {
    Clock::time_point now = Clock::now();
    ++polls_;
    if (now - last_ > longestGap_) {
      longestGap_ = now - last_;
      longestGapEnd_ = polls_;
    }
    last_ = now;
    if (interrupted_) throw std::runtime_error("interrupted");
  }
  void start() {
    polls_ = 0;
    longestGap_ = Clock::duration::zero();
    longestGapEnd_ = 0;
    last_ = Clock::now();
  }
  // Counts the stretch after the last check as well.
  void finish() {
    if (Clock::now() - last_ > longestGap_) {
      longestGap_ = Clock::now() - last_;
      longestGapEnd_ = polls_ + 1;
    }
  }
  long polls() const { return polls_; }
  // The check that ended the longest stretch: 1 for the first, polls() + 1
  // for the end of the run.
  long longestGapEnd() const { return longestGapEnd_; }
  double longestGapSeconds() const { return std::chrono::duration<double>(longestGap_).count(); }

 private:
  volatile bool interrupted_ = false;
  long polls_ = 0;
  long longestGapEnd_ = 0;
  Clock::duration longestGap_{};
  Clock::time_point last_ = Clock::now();
};

// One runClustering as lrclust(x, zi = TRUE, reorder = TRUE) does it. The
// result matrix is a fresh, untouched allocation, as R hands it over; its
// release is not timed.
double timeWholeRun(int dim, Console* console) {
  const std::vector<double>& x = counts(dim);
  ClusteringOptions options;
  options.criterion = Criterion::ZeroInflated;
  options.leafOrder = LeafOrder::Reordered;
  ClusteringResult result;
  returnFreedMemory();
  Clock::time_point start = Clock::now();
  std::unique_ptr<double[]> diss(new double[std::size_t(dim) * std::size_t(dim)]);
  // The driver asks for the matrix as it starts, as R's glue would.
  result.allocateDiss = [&diss](std::size_t) { return diss.get(); };
  runClustering(x.data(), dim, kPerItem, options, result, console);
  double seconds = secondsSince(start);
  benchmark::DoNotOptimize(result.order.data());
  return seconds;
}

void BM_Floor(benchmark::State& state) {
  const int dim = int(state.range(0));
  for (auto _ : state) {
    auto engine = constructed(dim, nullptr);
    Clock::time_point start = Clock::now();
    load(*engine, dim);
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(engine->getDist()[dim - 2][0]);
  }
  state.counters["pairs"] = double(dim) * (dim - 1) / 2;
}

template <bool literal>
void BM_Agglomerate(benchmark::State& state) {
  const int dim = int(state.range(0));
  for (auto _ : state) {
    auto engine = constructed(dim, nullptr);
    load(*engine, dim);
    Clock::time_point start = Clock::now();
    if (literal) {
      engine->CAHLiteral();
    } else {
      engine->CAH();
    }
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(engine->getHeight()[dim - 2]);
  }
}

// A whole run and where its time goes. Each iteration runs the engine's
// phases on their own (construction with the zero-filled table, Init, which
// is the floor, the agglomeration and the release) and then a whole
// runClustering; the fastest of each is kept. What a whole run spends
// beyond the phases is the copy into the result matrix, the leaf order and
// the reordering.
void BM_WholeRun(benchmark::State& state) {
  const int dim = int(state.range(0));
  PollingConsole console;
  const double unset = -1.0;
  double construct = unset, init = unset, cah = unset, release = unset, whole = unset;
  auto keep = [unset](double& best, double seconds) {
    if (best == unset || seconds < best) best = seconds;
  };
  auto phases = [&]() {
    returnFreedMemory();
    Clock::time_point start = Clock::now();
    auto engine = constructed(dim, nullptr);
    keep(construct, secondsSince(start));
    start = Clock::now();
    load(*engine, dim);
    keep(init, secondsSince(start));
    start = Clock::now();
    engine->CAH();
    keep(cah, secondsSince(start));
    benchmark::DoNotOptimize(engine->getHeight()[dim - 2]);
    start = Clock::now();
    engine.reset();
    keep(release, secondsSince(start));
  };
  bool wholeFirst = false;
  for (auto _ : state) {
    // The two take turns at going first, so that neither always inherits
    // the memory the other left.
    if (!wholeFirst) phases();
    double seconds = timeWholeRun(dim, &console);
    if (wholeFirst) phases();
    wholeFirst = !wholeFirst;
    keep(whole, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["construct_s"] = construct;
  state.counters["init_s"] = init;
  state.counters["cah_s"] = cah;
  state.counters["release_s"] = release;
  state.counters["whole_s"] = whole;
}

// Whole runs with the polling console and without any console, alternating
// which goes first; the overhead is the median of the per-pair ratios.
void BM_Polling(benchmark::State& state) {
  const int dim = int(state.range(0));
  PollingConsole console;
  std::vector<double> on, off, ratio;
  long polls = 0, longestGapEnd = 0;
  double longestGap = 0.0;
  for (auto _ : state) {
    double tOn = 0.0, tOff = 0.0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (on.size() % 2 == 0)) {
        console.start();
        tOn = timeWholeRun(dim, &console);
        console.finish();
        polls = console.polls();
        if (console.longestGapSeconds() > longestGap) {
          longestGap = console.longestGapSeconds();
          longestGapEnd = console.longestGapEnd();
        }
      } else {
        tOff = timeWholeRun(dim, nullptr);
      }
    }
    on.push_back(tOn);
    off.push_back(tOff);
    ratio.push_back(tOn / tOff);
    state.SetIterationTime(tOn + tOff);
  }
  std::sort(ratio.begin(), ratio.end());
  double median = ratio.size() % 2 == 1 ? ratio[ratio.size() / 2]
                                        : 0.5 * (ratio[ratio.size() / 2 - 1] + ratio[ratio.size() / 2]);
  state.counters["on_s"] = *std::min_element(on.begin(), on.end());
  state.counters["off_s"] = *std::min_element(off.begin(), off.end());
  state.counters["overhead_pct"] = 100.0 * (median - 1.0);
  state.counters["polls"] = double(polls);
  state.counters["longest_gap_s"] = longestGap;
  state.counters["gap_end"] = double(longestGapEnd);
}

// First writes to a block the size of a whole run's memory at 8000 items
// (12 n^2 bytes), allocated as the engine allocates its table: right after
// an equal block was freed, and after the process has been idle for a few
// seconds since. Where the host takes back memory a guest frees (a virtual
// machine with free page reporting), the second is far slower; elsewhere the
// two are alike. R's calls pay the idle case whenever other work ran between
// two clusterings.
void BM_FirstTouch(benchmark::State& state) {
  const std::size_t cells = std::size_t(12) * 8000 * 8000 / sizeof(double);
  const int idleSeconds = 3;
  auto touch = [cells]() {
    Clock::time_point start = Clock::now();
    std::unique_ptr<double[]> block(new double[cells]);
    adviseHugePages(block.get(), cells * sizeof(double));
    std::fill(block.get(), block.get() + cells, 0.0);
    double seconds = secondsSince(start);
    benchmark::DoNotOptimize(block[cells / 2]);
    block.reset();
    returnFreedMemory();
    return seconds;
  };
  double recycled = -1.0, idle = -1.0;
  for (auto _ : state) {
    touch();
    double r = touch();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    double i = touch();
    if (recycled < 0.0 || r < recycled) recycled = r;
    if (idle < 0.0 || i < idle) idle = i;
    state.SetIterationTime(r + i);
  }
  state.counters["recycled_s"] = recycled;
  state.counters["idle_s"] = idle;
  state.counters["idle_wait_s"] = idleSeconds;
}

// The cost of one poll on its own, and of a unit of work counted between
// polls (the meter reading the clock now and then).
void BM_PollCost(benchmark::State& state) {
  PollingConsole console;
  console.start();
  WorkMeter meter(&console);
  for (auto _ : state) meter.poll();
  benchmark::DoNotOptimize(console.polls());
}

void BM_CountCost(benchmark::State& state) {
  PollingConsole console;
  console.start();
  WorkMeter meter(&console);
  for (auto _ : state) meter.add(1);
  benchmark::DoNotOptimize(console.polls());
}

// 4096 arguments like the criterion's: standard deviations of pooled
// counts, between 0.3 and 30.
const std::vector<double>& logArguments() {
  static const std::vector<double> x = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(std::log(0.3), std::log(30.0));
    std::vector<double> v(4096);
    for (double& a : v) a = std::exp(u(rng));
    return v;
  }();
  return x;
}

// 0 the C library's, 1 exactLog, 2 exactLogRun by 8, 3 the accurate path
// alone.
template <int kind>
void BM_Log(benchmark::State& state) {
  namespace el = korvanthel::exactlog;
  const std::vector<double>& x = logArguments();
  std::vector<double> y(x.size());
  for (auto _ : state) {
    if (kind == 0)
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::log(x[i]);
    else if (kind == 1)
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = korvanthel::exactLog(x[i]);
    else if (kind == 2)
      for (std::size_t i = 0; i < x.size(); i += 8) korvanthel::exactLogRun(&x[i], &y[i], 8);
    else if (kind == 3)
      for (std::size_t i = 0; i < x.size(); i += 64) y[i] = el::accurateLog(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kind == 3 ? x.size() / 64 : x.size()));
}

BENCHMARK(BM_Floor)->Name("floor")->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_Agglomerate, false)->Name("fast_cah")->Arg(500)->Arg(1000)->Arg(2000)
    ->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_Agglomerate, true)->Name("literal_cah")->Arg(500)->Arg(1000)->Arg(2000)
    ->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(1);
BENCHMARK(BM_WholeRun)->Name("whole_run")->Arg(4000)->Arg(8000)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_Polling)->Name("polling")->Arg(8000)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PollCost)->Name("poll_cost")->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CountCost)->Name("count_cost")->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_Log, 0)->Name("log_c_library")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Log, 1)->Name("log_exact")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Log, 2)->Name("log_exact_runs_of_8")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Log, 3)->Name("log_accurate_path_every_64th")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstTouch)->Name("first_touch")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Prints the usual table, keeps the fastest repetition of every benchmark
// and the counters of its last run, and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // Only the repetitions themselves are shown; the ratios use the fastest.
    std::vector<Run> shown;
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) shown.push_back(run);
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string key = run.run_name.function_name + "/" + run.run_name.args;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = best_.find(key);
      if (it == best_.end() || seconds < it->second) best_[key] = seconds;
      for (const auto& counter : run.counters) counters_[key][counter.first] = counter.second.value;
    }
  }

  void printRatios() const {
    std::printf("\n## Ratios (fastest repetition of each)\n\n");
    std::printf("| items | floor (s) | fast CAH (s) | literal CAH (s) | literal / fast | fast CAH / floor |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (int n : {500, 1000, 2000, 4000}) {
      double floor = get("floor", n), fast = get("fast_cah", n), literal = get("literal_cah", n);
      std::printf("| %d | %.4f | %.4f | %.3f | %.1f | %.2f |\n", n, floor, fast, literal,
                  literal / fast, fast / floor);
    }
    std::printf("\n| items | floor (s) | whole runClustering (s) | whole / floor |\n");
    std::printf("|---:|---:|---:|---:|\n");
    for (int n : {4000, 8000}) {
      double floor = get("floor", n), whole = counter("whole_run", n, "whole_s");
      std::printf("| %d | %.3f | %.3f | %.2f |\n", n, floor, whole, whole / floor);
    }
    for (int n : {4000, 8000}) {
      double floor = get("floor", n);
      double construct = counter("whole_run", n, "construct_s"), init = counter("whole_run", n, "init_s");
      double cah = counter("whole_run", n, "cah_s"), release = counter("whole_run", n, "release_s");
      double whole = counter("whole_run", n, "whole_s");
      std::printf("\n| where a whole run at %d items goes (fastest of each) | s | / floor |\n", n);
      std::printf("|---|---:|---:|\n");
      auto line = [floor](const char* what, double seconds) {
        std::printf("| %s | %.3f | %.2f |\n", what, seconds, seconds / floor);
      };
      line("engine construction, zero-filled table", construct);
      line("Init: every pair once (the floor)", init);
      line("CAH", cah);
      line("engine release", release);
      line("the rest: result matrix, leaf order, reordering", whole - (construct + init + cah + release));
      line("whole runClustering", whole);
    }
    auto polling = counters_.find("polling/8000");
    double pollCost = get("poll_cost", 0);
    if (polling != counters_.end()) {
      const auto& c = polling->second;
      double onSeconds = c.at("on_s");
      std::printf("\n| polling, 8000 items | value |\n|---|---:|\n");
      std::printf("| whole run, polling console (s, fastest) | %.3f |\n", onSeconds);
      std::printf("| whole run, no console (s, fastest) | %.3f |\n", c.at("off_s"));
      std::printf("| overhead, median of interleaved pairs | %+.2f %% |\n", c.at("overhead_pct"));
      std::printf("| polls per run | %.0f |\n", c.at("polls"));
      std::printf("| longest stretch without a poll (s) | %.3f |\n", c.at("longest_gap_s"));
      std::printf("| ... ended by poll number (1 = first; polls + 1 = end of run) | %.0f |\n",
                  c.at("gap_end"));
      std::printf("| cost of one poll (ns) | %.1f |\n", pollCost * 1e9);
      std::printf("| polls x cost / run time | %.2e %% |\n",
                  100.0 * c.at("polls") * pollCost / onSeconds);
    }
    auto firstTouch = counters_.find("first_touch/");
    if (firstTouch != counters_.end()) {
      const auto& c = firstTouch->second;
      std::printf("\n| first writes to 768 MB (12 n^2 bytes at 8000 items) | s |\n|---|---:|\n");
      std::printf("| right after an equal block was freed | %.3f |\n", c.at("recycled_s"));
      std::printf("| after %.0f s idle since the free | %.3f |\n", c.at("idle_wait_s"), c.at("idle_s"));
    }
  }

 private:
  double counter(const std::string& name, int n, const std::string& which) const {
    auto it = counters_.find(name + "/" + std::to_string(n));
    if (it == counters_.end()) return std::nan("");
    auto value = it->second.find(which);
    return value == it->second.end() ? std::nan("") : value->second;
  }
  double get(const std::string& name, int n) const {
    auto it = best_.find(n > 0 ? name + "/" + std::to_string(n) : name + "/");
    return it == best_.end() ? std::nan("") : it->second;
  }
  std::map<std::string, double> best_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// Both loops must agree before their times mean anything.
bool loopsAgree(int dim) {
  auto fast = constructed(dim, nullptr), literal = constructed(dim, nullptr);
  load(*fast, dim);
  load(*literal, dim);
  fast->CAH();
  literal->CAHLiteral();
  for (int s = 0; s + 1 < dim; ++s) {
    if (fast->getHeight()[s] != literal->getHeight()[s] ||
        fast->getMerge()[s][0] != literal->getMerge()[s][0] ||
        fast->getMerge()[s][1] != literal->getMerge()[s][1])
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!loopsAgree(1000)) {
    std::fprintf(stderr, "fast and literal agglomeration disagree at 1000 items\n");
    return 1;
  }
  std::printf("fast and literal agglomeration agree at 1000 items\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
