// lrclust()'s progress bar, in the manner of utils::txtProgressBar(style =
// 3), on standard error, where it leaves redirected output alone. It
// appears only once a run has lasted a second, covers every phase, names
// the one under way and, once that phase has run long enough to tell, the
// time the run has left.
#ifndef KORVANTHEL_PROGRESS_BAR_H
#define KORVANTHEL_PROGRESS_BAR_H

#include <chrono>
#include <cstddef>
#include <string>

#include "console.h"
#include "driver.h"

class ProgressBar {
 public:
  using Clock = Console::Clock;
  // form: that of the dissimilarities the run ends by writing, which sets
  // how long that last phase takes beside the others.
  explicit ProgressBar(DissForm form);
  // Ends the line of a bar that was drawn.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // done: the completed fraction of the phase, in [0, 1].
  void update(Phase phase, double done);

 private:
  static constexpr int kPhases = 3;

  double secondsLeft(int p, double done, Clock::time_point now) const;

  Clock::time_point start_;
  double share_[kPhases];
  double phaseBegins_[kPhases];
  bool phaseSeen_ = false;
  Phase phase_ = Phase::Distances;
  Clock::time_point phaseStart_;
  double phaseStartDone_ = 0.0;
  bool drawn_ = false;
  Clock::time_point lastDraw_;
  std::size_t lastLength_ = 0;
};

#endif
