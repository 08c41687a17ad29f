// What the loop benchmarks share: each run in a fresh child process (so
// that its peak memory is its own), the seconds per phase from the progress
// the loops report, and a checksum of a clustering's merges and heights.
#ifndef KORVANTHEL_BENCH_CHILD_H
#define KORVANTHEL_BENCH_CHILD_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "hclust.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A checksum of the merges and heights, the same for identical results.
inline unsigned long long fingerprint(const hclust& e) {
  unsigned long long h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (int s = 0; s + 1 < e.dim; ++s) {
    mix(e.merge[s], 2 * sizeof(double));
    mix(&e.height[s], sizeof(double));
  }
  return h;
}

// Seconds spent in each phase, from the progress the loops report.
// With KORVANTHEL_BENCH_PROGRESS=1 it also tells on stderr, once a minute,
// how far the phase has come: runs of hours show their pace.
class PhaseClock : public Console {
 public:
  PhaseClock() : last_(Clock::now()), lastTold_(last_) {
    const char* tell = std::getenv("KORVANTHEL_BENCH_PROGRESS");
    tells_ = tell != nullptr && std::string(tell) == "1";
  }
  void progress(Phase phase, double done) override {
    const Clock::time_point now = Clock::now();
    seconds[int(phase)] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (tells_ && now - lastTold_ > std::chrono::seconds(60)) {
      lastTold_ = now;
      std::fprintf(stderr, "phase %d: %.4f done, %.0f s in it\n", int(phase), done,
                   seconds[int(phase)]);
    }
  }
  double seconds[3] = {0.0, 0.0, 0.0};

 private:
  Clock::time_point last_, lastTold_;
  bool tells_ = false;
};

// What a child printed, whether it ended well, and its resources.
struct ChildRun {
  std::string out;
  bool ok = false;
  double peakMB = 0.0;
  double cpuSeconds = 0.0;
};

// Runs this program (self) as a child with the given arguments.
inline ChildRun runChild(const char* self, const std::vector<std::string>& args) {
  int ends[2];
  if (pipe(ends) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    close(ends[0]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(ends[1]);
  ChildRun run;
  char buffer[256];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, std::size_t(got));
  close(ends[0]);
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakMB = double(usage.ru_maxrss) / 1024.0;
  run.cpuSeconds = double(usage.ru_utime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec) +
                   double(usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_stime.tv_usec);
  return run;
}

}  // namespace bench

#endif
