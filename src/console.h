// The one seam between the clustering core and its host. The engines, the
// ordering functions and the driver never include R headers; whatever they
// need from the host (console text, user interrupts, progress) goes through
// Console. The R glue supplies an implementation backed by R, the C++ tests
// and benchmarks their own; without any, the core stays silent.
#ifndef KORVANTHEL_CONSOLE_H
#define KORVANTHEL_CONSOLE_H

#include <cstdint>
#include <string>

// The stages of one clustering that report progress, in the order they run.
enum class Phase {
  Distances,        // the table of every pair's dissimilarity
  Merges,           // the agglomeration
  Dissimilarities,  // the item-by-item dissimilarities the caller receives
};

class Console {
 public:
  virtual ~Console() = default;
  virtual void write(const std::string& text) { (void)text; }
  // May throw to abandon the computation (a user interrupt, for instance).
  virtual void checkInterrupt() {}
  // done is the completed fraction of the phase, in [0, 1].
  virtual void progress(Phase phase, double done) {
    (void)phase;
    (void)done;
  }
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

// Counts units of work (distances evaluated, table entries scanned) and hands
// control to the console only every `period` units, so that polling costs
// nothing measurable however small a unit is.
class WorkMeter {
 public:
  explicit WorkMeter(Console* console, std::int64_t period = kDefaultPeriod)
      : console_(console), period_(period), nextPoll_(period) {}

  void add(std::int64_t units) {
    done_ += units;
    if (done_ >= nextPoll_) poll();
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
  // Checks now, whatever the count.
  void poll() {
    nextPoll_ = done_ + period_;
    if (console_ == nullptr) return;
    console_->checkInterrupt();
    if (inPhase_) {
      double fraction = double(done_ - phaseStart_) / double(phaseTotal_);
      console_->progress(phase_, fraction < 1.0 ? fraction : 1.0);
    }
  }

  // About 0.15 s of distance evaluations on current hardware: interrupts
  // take effect promptly and polling costs nothing measurable.
  static constexpr std::int64_t kDefaultPeriod = std::int64_t(1) << 22;

 private:
  Console* console_;
  std::int64_t period_;
  std::int64_t nextPoll_;
  std::int64_t done_ = 0;
  Phase phase_ = Phase::Distances;
  bool inPhase_ = false;
  std::int64_t phaseStart_ = 0;
  std::int64_t phaseTotal_ = 1;
};

#endif
