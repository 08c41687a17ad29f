/*
 * Sizes a thread team from a fresh load reading at each call, keeping no state between calls.
 */
#include "exactArithmetic.h"  // first: see there

#include "parallel.h"

#include "platform.h"
#include "threadPolicy.h"

int threadsWorthStarting(int wanted, int own) {
  if (wanted <= 1 || inForkedChild()) return 1;
  if (requestedTeamsForced()) return wanted;
  const long running = runnableThreads();
  // A negative count means the load is unknown, so the full request stands.
  if (running < 0) return wanted;
  const long processors = onlineProcessors();
  // With 8 processors, 6 running and own 4, others is 2 and 6 are free.
  const long others = running - own > 0 ? running - own : 0;
  const long free = processors - others;
  return int(free < 1 ? 1 : (free < wanted ? free : wanted));
}
