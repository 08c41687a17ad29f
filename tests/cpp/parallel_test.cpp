// Parallel runs: exceptions thrown inside parallel regions reach the
// caller, the count-term caches cover any team, teams are capped to the
// cores, and a forked child runs on one thread and gives the same bits.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "driver.h"
#include "engine_runner.h"
#include "parallel.h"
#include "platform.h"
#include "threadPolicy.h"
#include "loops/tableLoop.h"

#if !defined(_WIN32) && __has_include(<unistd.h>) && __has_include(<sys/wait.h>)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#define KORVANTHEL_TEST_FORK 1
#endif

namespace {

// Every task's units are 1.
auto oneUnitEach = [](int first, int last) { return std::int64_t(last - first); };

TEST(Parallel, AnExceptionOfATaskReachesTheCaller) {
  struct Case {
    int tasks, threads, throwing;
  };
  for (Case c : {Case{1, 1, 0}, Case{50, 1, 49}, Case{50, 4, 0}, Case{50, 4, 37},
                 Case{5000, 3, 4999}}) {
    WorkMeter meter(&testConsole());
    std::atomic<int> ran{0};
    try {
      runTasks(c.tasks, c.threads, meter,
               [&](int t) {
                 ++ran;
                 if (t == c.throwing) throw std::runtime_error("task " + std::to_string(t));
               },
               oneUnitEach);
      ADD_FAILURE() << "no exception, " << c.tasks << " tasks on " << c.threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "task " + std::to_string(c.throwing));
    }
    EXPECT_GE(ran.load(), 1);
  }
}

TEST(Parallel, AFailedAllocationInEveryTaskGivesOneBadAlloc) {
  WorkMeter meter(&testConsole());
  EXPECT_THROW(runTasks(64, 4, meter, [](int) { throw std::bad_alloc(); }, oneUnitEach),
               std::bad_alloc);
  // The helper is usable again after it rethrew.
  int sum = 0;
  runTasks(10, 1, meter, [&](int t) { sum += t; }, oneUnitEach);
  EXPECT_EQ(sum, 45);
}

TEST(Parallel, FirstExceptionCarriesAThrowOutOfARegion) {
  FirstException failure;
  std::atomic<int> ran{0};
#ifdef _OPENMP
#pragma omp parallel for num_threads(4)
#endif
  for (int i = 0; i < 1000; ++i) {
    failure.capture([&] {
      ++ran;
      if (i % 100 == 7) throw std::out_of_range("slot");
    });
  }
  EXPECT_TRUE(failure.failed());
  EXPECT_THROW(failure.rethrow(), std::out_of_range);
  EXPECT_FALSE(failure.failed());
  EXPECT_NO_THROW(failure.rethrow());
  EXPECT_GE(ran.load(), 8);
}

TEST(Parallel, RequestsAreCappedToTheUsableCores) {
  const int cores = usableCores();
  ASSERT_GE(cores, 1);
  {
    ForcedTeams policy(false);
    EXPECT_EQ(chooseThreads(ThreadRequest{100000}).count, cores);
    EXPECT_EQ(chooseThreads(ThreadRequest{1}).count, 1);
    EXPECT_LE(threadsWorthStarting(100000, 1), 100000);
  }
  EXPECT_EQ(chooseThreads(ThreadRequest{7}).count, 7);
  EXPECT_EQ(threadsWorthStarting(7, 1), 7);
}

TEST(Parallel, HugeThreadRequestsCostNoMemory) {
  ForcedTeams policy(false);
  ClusteringOptions huge, one, cores;
  huge.threads = ThreadRequest{100000};
  cores.threads = ThreadRequest{usableCores()};
  // Two items have work for one thread only; many items for every core.
  EXPECT_EQ(requiredBytes(2, 3, huge), requiredBytes(2, 3, one));
  EXPECT_EQ(requiredBytes(100000, 3, huge), requiredBytes(100000, 3, cores));
}

// Zero-inflated items with zeros and non-zero values in every item, so that
// pooled clusters look their count terms up in the calling thread's cache.
Items zeroInflatedItems(int dim, int perItem, int seed) {
  std::mt19937_64 rng(seed);
  Items items;
  items.dim = dim;
  items.offsets = regularOffsets(dim, perItem);
  for (int i = 0; i < dim * perItem; ++i)
    items.x.push_back(uniformInt(rng, 0, 2) == 0 ? 0.0 : double(uniformInt(rng, 1, 4)));
  for (int i = 0; i < dim; ++i) items.x[std::size_t(i) * perItem] = 0.0;
  return items;
}

std::vector<double> heightsOf(hclustZI& engine, int dim) {
  return std::vector<double>(engine.getHeight(), engine.getHeight() + dim - 1);
}

TEST(Parallel, CountTermCachesCoverTheTeamOnEveryPath) {
  // The engine's thread count set through the base, whose setThreads the
  // engine's hides: the caches are then those of one thread while the teams
  // have four. Under AddressSanitizer a lookup past the caches is an error.
  const int dim = 240, perItem = 9;
  Items items = zeroInflatedItems(dim, perItem, 3);
  LiteralZI single(items.nObs(), dim, 1, true);
  single.Init(items.x.data(), items.offsets.data());
  single.CAH();
  const std::vector<double> expected = heightsOf(single, dim);
  // Through the base; then more threads and fewer again, through the engine.
  for (int path = 0; path < 2; ++path) {
    LiteralZI engine(items.nObs(), dim, 1, true);
    if (path == 0) {
      static_cast<hclustOriginal&>(engine).setThreads(4);
    } else {
      engine.setThreads(6);
      engine.setThreads(3);
    }
    engine.cutFinely();
    engine.Init(items.x.data(), items.offsets.data());
    engine.CAH();
    const std::vector<double> actual = heightsOf(engine, dim);
    EXPECT_EQ(firstDifference(expected.data(), actual.data(), long(expected.size())), -1)
        << "path " << path;
  }
}

// The zero-inflated engine whose criterion throws once it has been
// evaluated `budget` times, on whatever thread that happens.
struct ThrowingZI : LiteralZI {
  using LiteralZI::LiteralZI;
  std::atomic<long> budget{-1};
  double slotDistance(int first, int second) {
    if (budget >= 0 && --budget < 0) throw std::runtime_error("criterion failed");
    return hclustZI::slotDistance(first, second);
  }
  void fillThrowing() { fillTable(*this); }
  void mergeThrowing() { Agglomerator<ThrowingZI>(*this, console, tuning).run(nClusters); }
};

TEST(Parallel, AThrowingCriterionInTheTableLoopReachesTheCaller) {
  const int dim = 300, perItem = 4;
  Items items = zeroInflatedItems(dim, perItem, 5);
  std::vector<double> matrix(std::size_t(dim) * dim);
  for (double* tableInMatrix : {static_cast<double*>(nullptr), matrix.data()}) {
    // The fill, in the engine's table and in the caller's matrix: part way
    // through, on any of four threads.
    for (long budget : {0L, 777L, 20000L}) {
      ThrowingZI engine(items.nObs(), dim, 1, true, tableInMatrix);
      engine.setThreads(4);
      engine.cutFinely();
      engine.Init(items.x.data(), items.offsets.data());
      engine.budget = budget;
      EXPECT_THROW(engine.fillThrowing(), std::runtime_error) << budget;
    }
    // The merges, after a complete fill.
    for (long budget : {0L, 5000L}) {
      ThrowingZI engine(items.nObs(), dim, 1, true, tableInMatrix);
      engine.setThreads(4);
      engine.cutFinely();
      engine.Init(items.x.data(), items.offsets.data());
      engine.budget = budget;
      EXPECT_THROW(engine.mergeThrowing(), std::runtime_error) << budget;
    }
  }
}

#if defined(KORVANTHEL_TEST_FORK)

// One clustering's results, and the threads its run was given.
struct Bits {
  int threads = 0;
  std::vector<double> height;
  std::vector<int> merge;
  std::vector<double> diss;
};

Bits clusterOnThreads(const Items& items, int perItem, int threads) {
  ClusteringOptions options = clusteringOptions(true, true);
  options.diss = DissForm::Dist;
  options.threads = ThreadRequest{threads};
  Bits bits;
  ClusteringResult result;
  result.allocateDiss = [&bits](std::size_t count) {
    bits.diss.assign(count, 0.0);
    return bits.diss.data();
  };
  runClustering(items.x.data(), items.dim, perItem, options, result, &testConsole());
  bits.threads = result.threads.count;
  bits.height.assign(result.height.data(), result.height.data() + result.height.size());
  bits.merge.assign(result.merge.data(), result.merge.data() + result.merge.size());
  return bits;
}

bool writeAll(int fd, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, bytes -= std::size_t(n);
  }
  return true;
}

// Everything written to fd until its last writer closes it, read as it
// comes, so that a writer never waits on a full pipe however much it
// writes. False when the deadline passes first.
bool readUntilClosed(int fd, std::vector<char>& received,
                     std::chrono::steady_clock::time_point deadline) {
  std::vector<char> buffer(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, int(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    received.insert(received.end(), buffer.data(), buffer.data() + n);
  }
}

// count values of T from received at offset, which moves past them.
template <class T>
std::vector<T> takeFrom(const std::vector<char>& received, std::size_t& offset,
                        std::size_t count) {
  std::vector<T> values(count);
  const std::size_t bytes = count * sizeof(T);
  if (offset + bytes <= received.size()) std::memcpy(values.data(), received.data() + offset, bytes);
  offset += bytes;
  return values;
}

TEST(Parallel, AForkedChildRunsOnOneThreadAndGivesTheSameBits) {
  const int dim = 700, perItem = 6;
  Items items = zeroInflatedItems(dim, perItem, 11);
  // The parent's threads exist when it forks.
  const Bits parent = clusterOnThreads(items, perItem, 4);
  ASSERT_EQ(parent.threads, 4);
  EXPECT_FALSE(inForkedChild());
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    const ThreadCount policy = chooseThreads(ThreadRequest{4});
    const Bits bits = clusterOnThreads(items, perItem, 4);
    const int header[3] = {policy.count, int(policy.reason), bits.threads};
    // The dissimilarities (some 2 MB) outgrow any pipe's buffer.
    const bool ok = inForkedChild() && writeAll(channel[1], header, sizeof header) &&
                    writeAll(channel[1], bits.height.data(), bits.height.size() * sizeof(double)) &&
                    writeAll(channel[1], bits.merge.data(), bits.merge.size() * sizeof(int)) &&
                    writeAll(channel[1], bits.diss.data(), bits.diss.size() * sizeof(double));
    _exit(ok ? 0 : 1);
  }
  close(channel[1]);
  // A hung child would hang the test: it is killed after a generous wait.
  std::vector<char> received;
  const bool closed = readUntilClosed(channel[0], received,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(120));
  close(channel[0]);
  if (!closed) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(closed) << "the forked child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::size_t expectedBytes = 3 * sizeof(int) + parent.height.size() * sizeof(double) +
                                    parent.merge.size() * sizeof(int) +
                                    parent.diss.size() * sizeof(double);
  ASSERT_EQ(received.size(), expectedBytes);
  std::size_t offset = 0;
  const std::vector<int> header = takeFrom<int>(received, offset, 3);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], int(ThreadReason::ForkedChild));
  EXPECT_EQ(header[2], 1) << "threads of the child's run";
  const std::vector<double> height = takeFrom<double>(received, offset, parent.height.size());
  const std::vector<int> merge = takeFrom<int>(received, offset, parent.merge.size());
  const std::vector<double> diss = takeFrom<double>(received, offset, parent.diss.size());
  EXPECT_EQ(firstDifference(height.data(), parent.height.data(), long(height.size())), -1);
  EXPECT_EQ(merge, parent.merge);
  EXPECT_EQ(firstDifference(diss.data(), parent.diss.data(), long(diss.size())), -1);
  // The parent keeps its threads.
  EXPECT_EQ(chooseThreads(ThreadRequest{4}).count, 4);
}

#endif

}  // namespace
