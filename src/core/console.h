// The one seam between the clustering core and its host. The engines, the
// ordering functions and the driver never include R headers; whatever they
// need from the host (console text, user interrupts, progress) goes through
// Console. The R glue supplies an implementation backed by R, the C++ tests
// and benchmarks their own; without any, the core stays silent.
#ifndef KORVANTHEL_CONSOLE_H
#define KORVANTHEL_CONSOLE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

// The stages of one clustering that report progress, in the order they run.
enum class Phase {
  Distances,        // the table of every pair's dissimilarity
  Merges,           // the agglomeration
  Dissimilarities,  // the item-by-item dissimilarities the caller receives
};

// How the progress bar names a phase.
inline const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Distances:
      return "distances";
    case Phase::Merges:
      return "merges";
    case Phase::Dissimilarities:
      return "dissimilarities";
  }
  return "";
}

class Console {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Console() = default;
  virtual void write(const std::string& text) { (void)text; }
  // May throw to abandon the computation (a user interrupt, for instance).
  virtual void checkInterrupt() {}
  // done is the completed fraction of the phase, in [0, 1].
  virtual void progress(Phase phase, double done) {
    (void)phase;
    (void)done;
  }
  // When any meter last polled this console: the meters of consecutive
  // phases share it, so a new meter does not restart the interval.
  Clock::time_point lastPoll = Clock::now();
};

namespace detail {
inline Console*& installedConsole() {
  static Console* console = nullptr;
  return console;
}
}  // namespace detail

// Where engines report when no console is given to them: the one a host
// installed with installDefaultConsole, otherwise a console that discards
// everything.
inline Console& defaultConsole() {
  static Console silent;
  Console* installed = detail::installedConsole();
  return installed != nullptr ? *installed : silent;
}

// For hosts that want every engine's output by default (the C++ tests).
inline void installDefaultConsole(Console* console) { detail::installedConsole() = console; }

// Counts units of work (distances evaluated, table entries scanned, stored
// values read) and polls the console once about kPollInterval has passed,
// whatever a unit costs: units differ tenfold between phases (fresh pages
// touched, rescans), so a count alone cannot keep polls regular. Reading the
// clock costs some tens of nanoseconds, so it is read only every stride_
// units, the stride adapting so that reads come about every kReadInterval.
class WorkMeter {
 public:
  using Clock = Console::Clock;

  // Without a console the clock is never read.
  explicit WorkMeter(Console* console)
      : console_(console), lastRead_(Clock::now()),
        nextRead_(console != nullptr ? kFirstStride : std::numeric_limits<std::int64_t>::max()) {}

  void add(std::int64_t units) {
    done_ += units;
    if (done_ >= nextRead_) readClock();
  }
  // Announces a stage of `total` units; progress reports fractions of it.
  void beginPhase(Phase phase, std::int64_t total) {
    phase_ = phase;
    inPhase_ = true;
    phaseStart_ = done_;
    phaseTotal_ = total > 0 ? total : 1;
    if (console_ != nullptr) console_->progress(phase_, 0.0);
  }
  void endPhase() {
    if (console_ != nullptr && inPhase_) console_->progress(phase_, 1.0);
    inPhase_ = false;
  }
  // Checks now, whatever the clock says.
  void poll() { poll(Clock::now()); }
  // Reads the clock now, whatever the count, and polls if the interval has
  // passed: for callers that know a stretch of work has just ended.
  void pollIfDue() {
    if (console_ != nullptr) readClock();
  }

  static constexpr std::chrono::milliseconds kPollInterval{100};
  static constexpr std::chrono::microseconds kReadInterval{10000};

 private:
  void readClock() {
    const Clock::time_point now = Clock::now();
    const auto sinceRead = now - lastRead_;
    // Aim at kReadInterval per stride: grow at most fourfold at once (the
    // clock may have been read just after a slow stretch), shrink as far as
    // the last stride says a unit now costs.
    if (sinceRead < kReadInterval / 4) {
      stride_ = std::min<std::int64_t>(stride_ * 4, kMaxStride);
    } else if (sinceRead > kReadInterval) {
      const double scale = double(kReadInterval.count()) /
                           double(std::chrono::duration_cast<std::chrono::microseconds>(sinceRead).count());
      stride_ = std::max<std::int64_t>(1, std::int64_t(double(stride_) * scale));
    }
    lastRead_ = now;
    nextRead_ = done_ + stride_;
    if (console_ != nullptr && now - console_->lastPoll >= kPollInterval) poll(now);
  }
  void poll(Clock::time_point now) {
    if (console_ == nullptr) return;
    console_->lastPoll = now;
    console_->checkInterrupt();
    if (inPhase_) {
      double fraction = double(done_ - phaseStart_) / double(phaseTotal_);
      console_->progress(phase_, fraction < 1.0 ? fraction : 1.0);
    }
  }

  // From one unit: the first units may each cost more than the interval.
  static constexpr std::int64_t kFirstStride = 1;
  static constexpr std::int64_t kMaxStride = std::int64_t(1) << 40;

  Console* console_;
  Clock::time_point lastRead_;
  std::int64_t nextRead_;
  std::int64_t stride_ = kFirstStride;
  std::int64_t done_ = 0;
  Phase phase_ = Phase::Distances;
  bool inPhase_ = false;
  std::int64_t phaseStart_ = 0;
  std::int64_t phaseTotal_ = 1;
};

#endif
