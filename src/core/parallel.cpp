#include "exactArithmetic.h"  // first: see there

#include "parallel.h"

#include <atomic>

#include "platform.h"

namespace {

std::atomic<bool> forkedChild{false};
std::atomic<bool> teamsForced{false};

void enterForkedChild() { forkedChild = true; }

// Installed when the library is loaded, before any thread is started.
const bool forkHandlerInstalled = (onForkChild(enterForkedChild), true);

}  // namespace

bool inForkedChild() { return forkedChild; }

void forceRequestedTeams(bool forced) { teamsForced = forced; }

int threadsToUse(int requested) {
  if (requested <= 1 || forkedChild) return 1;
  if (teamsForced) return requested;
  return std::min(requested, usableCores());
}

int threadsWorthStarting(int wanted, int own) {
  (void)forkHandlerInstalled;
  if (wanted <= 1 || forkedChild) return 1;
  if (teamsForced) return wanted;
  const long running = runnableThreads();
  if (running < 0) return wanted;
  const long processors = onlineProcessors();
  const long others = running - own > 0 ? running - own : 0;
  const long free = processors - others;
  return int(free < 1 ? 1 : (free < wanted ? free : wanted));
}
