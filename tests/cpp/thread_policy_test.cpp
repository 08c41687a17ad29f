// The thread policy over a table of settings: what the caller asks, the
// processors the process may use (their cgroup quotas read from the fixture
// trees), the OpenMP variables, R CMD check's limit, a forked child, forced
// teams and the work's own limit; then what the running process reports.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "test_support.h"
#include "threadPolicy.h"

namespace {

const double kInf = INFINITY;

// The defaults describe a machine without restrictions: the table's rows expect allowed = -1 and
// an infinite quota to leave the online count in force.
ProcessorLimits processors(long online, int allowed = -1, double quota = kInf) {
  ProcessorLimits limits;
  limits.online = online;
  limits.allowed = allowed;
  limits.cpuQuota = quota;
  return limits;
}

using R = ThreadReason;

// Each row compares the reason as well as the count, since different rules can give the same
// number: 16 processors under a mask of 4 and an OpenMP limit of 4 would otherwise look alike.
TEST(ThreadPolicy, EverySettingInItsTurn) {
  struct Case {
    const char* what;
    ThreadRequest request;
    ThreadSystem system;
    // The rows use 0 for work that sets no limit of its own.
    int usefulAtMost;
    int count;
    ThreadReason reason;
  };
  const ProcessorLimits sixteen = processors(16);
  // Starts from a fresh ThreadSystem, so a row differs from the defaults only in what it sets.
  auto on = [](ProcessorLimits p) {
    ThreadSystem system;
    system.processors = p;
    return system;
  };
  // A 0 leaves that variable out of the decision: omp(3, 0) is expected to be bound by the limit,
  // omp(0, 3) by the number.
  auto omp = [&](int limit, int number) {
    ThreadSystem system = on(sixteen);
    system.ompThreadLimit = limit;
    system.ompNumThreads = number;
    return system;
  };
  // The forced system has just 4 processors, so that a request for 64 shows whether forcing really
  // lifts the cap.
  ThreadSystem checking = on(sixteen), forked = on(sixteen), forced = on(processors(4));
  checking.checkLimit = true;
  forked.forkedChild = true;
  forced.forced = true;
  // Sets both flags at once to fix their precedence: the child's single thread is expected to win
  // over forcing.
  ThreadSystem forcedChild = forced;
  forcedChild.forkedChild = true;
  ThreadSystem checkingOneThread = omp(0, 1);
  checkingOneThread.checkLimit = true;
  // The request's fields are given by position: {6} is an argument, {0, 6} an option and {0, 0, 4}
  // four processes sharing the machine, with 0 for a count not given. Quotas round up, 1.5 to 2
  // and 0.2 to 1, while shares round down, 16 / 3 to 5, but not below one thread. Sharing divides
  // only an unrestricted machine: with a mask of 4 and four processes the row still expects 4, not
  // 1.
  const Case cases[] = {
      // The default: the processors the process may use.
      {"all processors", {}, on(sixteen), 0, 16, R::Processors},
      {"a mask of all", {}, on(processors(16, 16)), 0, 16, R::Processors},
      {"a mask of 4", {}, on(processors(16, 4)), 0, 4, R::Affinity},
      {"a quota of 1.5", {}, on(processors(16, -1, 1.5)), 0, 2, R::CpuQuota},
      {"a quota of 0.2", {}, on(processors(16, -1, 0.2)), 0, 1, R::CpuQuota},
      {"a quota above the mask", {}, on(processors(16, 4, 6.0)), 0, 4, R::Affinity},
      {"a quota below the mask", {}, on(processors(16, 8, 3.0)), 0, 3, R::CpuQuota},
      {"a quota of whole processors", {}, on(processors(16, -1, 16.0)), 0, 16, R::Processors},
      // Then the OpenMP variables, the limit first, and R CMD check's 2.
      {"OMP_THREAD_LIMIT", {}, omp(3, 0), 0, 3, R::OmpThreadLimit},
      {"OMP_THREAD_LIMIT below OMP_NUM_THREADS", {}, omp(3, 5), 0, 3, R::OmpThreadLimit},
      {"OMP_NUM_THREADS below OMP_THREAD_LIMIT", {}, omp(8, 5), 0, 5, R::OmpNumThreads},
      {"OpenMP above the cores", {}, omp(32, 20), 0, 16, R::Processors},
      {"R CMD check", {}, checking, 0, 2, R::CheckLimit},
      {"R CMD check and OMP_NUM_THREADS=1", {}, checkingOneThread, 0, 1, R::OmpNumThreads},
      // A count given: capped to the cores alone.
      {"one thread", {1}, on(sixteen), 0, 1, R::Argument},
      {"an argument", {6}, on(sixteen), 0, 6, R::Argument},
      {"an argument beside OpenMP", {6}, omp(2, 2), 0, 6, R::Argument},
      {"an argument under R CMD check", {3}, checking, 0, 3, R::Argument},
      {"an argument above the processors", {100}, on(sixteen), 0, 16, R::Processors},
      {"an argument above the mask", {100}, on(processors(16, 6)), 0, 6, R::Affinity},
      {"an argument above the quota", {100}, on(processors(16, -1, 2.5)), 0, 3, R::CpuQuota},
      {"the option", {0, 6}, on(sixteen), 0, 6, R::Option},
      {"the option beside OpenMP", {0, 6}, omp(2, 2), 0, 6, R::Option},
      {"an argument before the option", {2, 6}, on(sixteen), 0, 2, R::Argument},
      {"the option above the processors", {0, 40}, on(sixteen), 0, 16, R::Processors},
      // Processes sharing the machine split it when nothing binds them.
      {"4 sharing 16", {0, 0, 4}, on(sixteen), 0, 4, R::Sharing},
      {"3 sharing 16", {0, 0, 3}, on(sixteen), 0, 5, R::Sharing},
      {"32 sharing 16", {0, 0, 32}, on(sixteen), 0, 1, R::Sharing},
      {"sharing with OMP_NUM_THREADS", {0, 0, 2}, omp(0, 3), 0, 3, R::OmpNumThreads},
      {"sharing, bound to 4", {0, 0, 4}, on(processors(16, 4)), 0, 4, R::Affinity},
      {"sharing under a quota", {0, 0, 4}, on(processors(16, -1, 8.0)), 0, 8, R::CpuQuota},
      {"sharing, a count given", {6, 0, 4}, on(sixteen), 0, 6, R::Argument},
      // A forked child, forced teams, the work.
      {"a forked child", {8}, forked, 0, 1, R::ForkedChild},
      {"a forked child's default", {}, forked, 0, 1, R::ForkedChild},
      {"forced", {64}, forced, 0, 64, R::Argument},
      {"forced, the default", {}, forced, 0, 4, R::Processors},
      {"forced in a forked child", {64}, forcedChild, 0, 1, R::ForkedChild},
      {"work for 3", {8}, on(sixteen), 3, 3, R::Work},
      {"work for 1", {}, on(sixteen), 1, 1, R::Work},
      {"work for more", {}, on(sixteen), 20, 16, R::Processors},
      {"forced, work for 2", {64}, forced, 2, 2, R::Work},
  };
  for (const Case& c : cases) {
    const ThreadCount chosen = chooseThreads(c.request, c.system, c.usefulAtMost);
    EXPECT_EQ(chosen.count, c.count) << c.what;
    // Casting to int lets a failure print the reasons as plain numbers, with why() adding the
    // words for the one chosen.
    EXPECT_EQ(int(chosen.reason), int(c.reason)) << c.what << ": " << chosen.why();
  }
}

// Runs the file reader and the policy together, so a wrong quota shows up as a wrong thread count.
// A tree that does not exist is expected to behave like one without a quota.
TEST(ThreadPolicy, CgroupQuotasOfTheFixtureTrees) {
  // cpu.max or cfs_quota_us / cfs_period_us of each tree's group and its
  // ancestors (the smallest), rounded up, on 16 processors.
  struct Case {
    const char* tree;
    int count;
    ThreadReason reason;
  };
  const Case cases[] = {
      {"cgroup-v2-container", 2, R::CpuQuota},  // 150000 / 100000
      {"cgroup-v2-nested", 2, R::CpuQuota},     // the grandparent's 200000 / 100000
      {"cgroup-v1", 3, R::CpuQuota},            // the parent's 250000 / 100000
      {"cgroup-v2-outside", 16, R::Processors},  // "max"
      {"no-such-tree", 16, R::Processors},
  };
  for (const Case& c : cases) {
    ThreadSystem system;
    // The fixture macro must expand to a string literal, because it is joined to "/" by literal
    // concatenation before the tree's name is appended.
    system.processors = processors(16, -1, cgroupCpuQuotaUnder(KORVANTHEL_FIXTURES "/" +
                                                                 std::string(c.tree)));
    const ThreadCount chosen = chooseThreads({}, system);
    EXPECT_EQ(chosen.count, c.count) << c.tree;
    EXPECT_EQ(int(chosen.reason), int(c.reason)) << c.tree;
    // An explicit request does not escape the quota: 100 threads in the cgroup-v1 tree still come
    // down to 3.
    EXPECT_EQ(chooseThreads({100}, system).count, c.count) << c.tree;
  }
}

TEST(ThreadPolicy, EveryReasonHasWords) {
  // Walks the numeric range between these two enumerators, so a reason placed outside it would go
  // unchecked.
  for (int r = int(R::ForkedChild); r <= int(R::Work); ++r)
    EXPECT_NE(std::string(threadReasonText(ThreadReason(r))), "") << r;
  // Pins one exact text, since the loop above would also accept words attached to the wrong
  // reason.
  EXPECT_EQ(std::string(ThreadCount{3, R::OmpNumThreads}.why()), "OMP_NUM_THREADS");
}

#if !defined(_WIN32)
// Sets an environment variable for its lifetime, then restores it.
class ScopedVariable {
 public:
  // A null value removes the variable for the lifetime. The environment belongs to the whole
  // process, so no other thread should be using it meanwhile.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (old != nullptr) previous_ = old, hadValue_ = true;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (hadValue_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::string previous_;
  // Tells a variable that was set to an empty text from one that was not set, which previous_
  // alone cannot.
  bool hadValue_ = false;
};

TEST(ThreadPolicy, TheProcessIsReadAsItIs) {
  struct Case {
    const char *limit, *number, *check;  // the variables' values, nullptr unset
    int ompThreadLimit, ompNumThreads;
    bool checkLimit;
  };
  // Of the list "5,2" the first entry, 5, is expected. "0" and "many" name no usable count and
  // must read as 0, the same as an unset variable.
  const Case cases[] = {{"3", "5,2", "TRUE", 3, 5, true},
                        {"0", "many", "false", 0, 0, false},
                        {nullptr, nullptr, nullptr, 0, 0, false}};
  for (const Case& c : cases) {
    // These objects end with each pass of the loop, so the old values are back before the next row
    // sets its own.
    ScopedVariable limit("OMP_THREAD_LIMIT", c.limit), number("OMP_NUM_THREADS", c.number),
        check("_R_CHECK_LIMIT_CORES_", c.check);
    const ThreadSystem system = threadSystem();
    const std::string what = c.limit == nullptr ? "unset" : c.limit;
    EXPECT_EQ(system.ompThreadLimit, c.ompThreadLimit) << what;
    EXPECT_EQ(system.ompNumThreads, c.ompNumThreads) << what;
    EXPECT_EQ(system.checkLimit, c.checkLimit) << what;
    EXPECT_FALSE(system.forkedChild);
    // True because the static initializer in test_support.cpp forces teams before any test runs.
    EXPECT_TRUE(system.forced);
  }
  // Lifts the forcing until the test ends. The variables have their outside values again by now,
  // so the checks that follow depend on the machine and its environment and can state bounds, not
  // fixed counts.
  ForcedTeams policy(false);
  EXPECT_FALSE(threadSystem().forced);
  const ThreadCount cores = usableCores(processorLimits());
  EXPECT_GE(cores.count, 1);
  EXPECT_LE(cores.count, onlineProcessors());
  // The overload without arguments reads the limits itself and must agree with the explicit call
  // above.
  EXPECT_EQ(usableCores(), cores.count);
  const ThreadCount chosen = chooseThreads({});
  EXPECT_GE(chosen.count, 1);
  // An OpenMP variable or a check limit set outside may lower the default below the usable cores,
  // so equality is not required.
  EXPECT_LE(chosen.count, cores.count);
}
#endif

}  // namespace
