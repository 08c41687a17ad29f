// The console of an R session for one run of the core: its text goes to
// R's console, its polls run R's own check for an interrupt, and its
// progress, when asked for, to a ProgressBar.
#ifndef KORVANTHEL_SESSION_CONSOLE_H
#define KORVANTHEL_SESSION_CONSOLE_H

#include <optional>
#include <string>

#include "console.h"
#include "driver.h"
#include "progressBar.h"

class SessionConsole : public Console {
 public:
  explicit SessionConsole(bool showProgress, DissForm form = DissForm::Matrix);
  void write(const std::string& text) override;
  // An interrupt and any R error it raises (a time limit, say) unwind the
  // C++ frames and then reach R as themselves.
  void checkInterrupt() override;
  void progress(Phase phase, double done) override;

 private:
  std::optional<ProgressBar> bar_;
};

#endif
