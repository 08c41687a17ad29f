#include "exactArithmetic.h"  // first: see there

#include "sessionConsole.h"

#include <Rcpp.h>

namespace {

// R reads the clock for its time limits only at every sixth check, and no
// more often than every 50 ms: at a poll (every 100 ms) six checks let a
// limit strike at the first poll after it has passed, not up to half a
// second later. Each costs next to nothing.
constexpr int kChecksPerPoll = 6;

}  // namespace

SessionConsole::SessionConsole(bool showProgress, DissForm form) {
  if (showProgress) bar_.emplace(form);
}

void SessionConsole::write(const std::string& text) { Rprintf("%s", text.c_str()); }

void SessionConsole::checkInterrupt() {
  Rcpp::unwindProtect([] {
    for (int k = 0; k < kChecksPerPoll; ++k) R_CheckUserInterrupt();
    return R_NilValue;
  });
}

void SessionConsole::progress(Phase phase, double done) {
  if (bar_) bar_->update(phase, done);
}
