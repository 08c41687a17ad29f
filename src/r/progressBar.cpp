#include "exactArithmetic.h"  // first: see there

#include "progressBar.h"

#include <R_ext/Print.h>

#include <algorithm>
#include <cstdio>

namespace {

// Shares of a whole run's time by phase (first pass, merges, writing the
// dissimilarities), for each form of the dissimilarities: lrclust's loop
// writes them in its first pass, which then takes a little longer, so the
// last phase (the original entry point's, which shows no bar) gets none.
constexpr double kSharesMatrix[] = {0.50, 0.50, 0.0};
constexpr double kSharesDist[] = {0.47, 0.53, 0.0};
constexpr double kSharesNone[] = {0.45, 0.55, 0.0};
constexpr std::chrono::milliseconds kShowAfter{1000};
constexpr std::chrono::milliseconds kRedrawInterval{200};
// The phase must have run this long before its pace says anything.
constexpr std::chrono::milliseconds kEstimateAfter{1000};
constexpr int kWidth = 30;

// "7 s", "2 min 05 s", "1 h 20 min".
std::string duration(double seconds) {
  const long s = long(seconds + 0.5);
  char text[32];
  if (s < 60)
    std::snprintf(text, sizeof text, "%ld s", s);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(DissForm form) : start_(Clock::now()) {
  const double* shares = form == DissForm::Matrix ? kSharesMatrix
                         : form == DissForm::Dist ? kSharesDist
                                                  : kSharesNone;
  double begins = 0.0;
  for (int p = 0; p < kPhases; ++p) {
    share_[p] = shares[p];
    phaseBegins_[p] = begins;
    begins += shares[p];
  }
}

ProgressBar::~ProgressBar() {
  if (drawn_) REprintf("\n");
}

void ProgressBar::update(Phase phase, double done) {
  const Clock::time_point now = Clock::now();
  if (!phaseSeen_ || phase != phase_) {
    phase_ = phase;
    phaseSeen_ = true;
    phaseStart_ = now;
    phaseStartDone_ = done;
  }
  const int p = int(phase);
  const double overall = std::min(1.0, phaseBegins_[p] + share_[p] * done);
  if (now - start_ < kShowAfter) return;
  if (drawn_ && done < 1.0 && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  drawn_ = true;
  const int filled = int(overall * kWidth + 0.5);
  std::string bar(std::size_t(filled), '=');
  bar.append(std::size_t(kWidth - filled), ' ');
  std::string line = "\r  |" + bar + "| " + std::to_string(int(overall * 100.0 + 0.5));
  line += "% ";
  line += phaseName(phase);
  const double left = secondsLeft(p, done, now);
  if (left >= 0.0) line += ", " + duration(left) + " left";
  // Blanks over what a longer line drawn before left behind.
  const std::size_t length = line.size();
  if (length < lastLength_) line.append(lastLength_ - length, ' ');
  lastLength_ = length;
  REprintf("%s", line.c_str());
}

// The time the run has left, or -1 while the phase under way is too young
// to tell (or over): the rest of this phase at its pace so far, and the
// later phases at the same pace scaled by their shares.
double ProgressBar::secondsLeft(int p, double done, Clock::time_point now) const {
  const double progressed = done - phaseStartDone_;
  if (now - phaseStart_ < kEstimateAfter || progressed <= 0.0 || share_[p] <= 0.0 || done >= 1.0)
    return -1.0;
  const double elapsed = std::chrono::duration<double>(now - phaseStart_).count();
  const double perFraction = elapsed / progressed;
  double later = 0.0;
  for (int q = p + 1; q < kPhases; ++q) later += share_[q];
  return perFraction * ((1.0 - done) + later / share_[p]);
}
