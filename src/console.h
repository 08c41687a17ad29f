// The one seam between the clustering core and its host. The engines and
// the ordering functions never include R headers; whatever they need from
// the host (console text, user interrupts, progress) goes through Console.
// The R glue supplies an implementation backed by R; the C++ tests supply
// their own.
#ifndef KORVANTHEL_CONSOLE_H
#define KORVANTHEL_CONSOLE_H

#include <cstdint>
#include <string>

class Console {
 public:
  virtual ~Console() = default;
  virtual void write(const std::string& text) = 0;
  // May throw to abandon the computation (a user interrupt, for instance).
  virtual void checkInterrupt() {}
  // phase names the stage of work, done is its completed fraction in [0, 1].
  virtual void progress(const char* phase, double done) {
    (void)phase;
    (void)done;
  }
};

// The host's console. Defined once per build: by the R glue in the package,
// by the test support in the C++ tests.
Console& defaultConsole();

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
  void beginPhase(const char* phase, std::int64_t total) {
    phase_ = phase;
    phaseStart_ = done_;
    phaseTotal_ = total > 0 ? total : 1;
    if (console_ != nullptr) console_->progress(phase_, 0.0);
  }
  void endPhase() {
    if (console_ != nullptr && phase_ != nullptr) console_->progress(phase_, 1.0);
    phase_ = nullptr;
  }
  // Checks now, whatever the count.
  void poll() {
    nextPoll_ = done_ + period_;
    if (console_ == nullptr) return;
    console_->checkInterrupt();
    if (phase_ != nullptr) {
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
  const char* phase_ = nullptr;
  std::int64_t phaseStart_ = 0;
  std::int64_t phaseTotal_ = 1;
};

#endif
