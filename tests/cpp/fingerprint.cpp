// Prints one line per clustering of a fixed set of random inputs: a hash of
// the bits of everything the clustering returns. Two builds of the core
// give the same lines exactly when they give the same bits; run.sh compares
// the plain build with one that lets the compiler fuse multiply-adds.
//
//   korvanthel_fingerprint [cases]
#include "exactArithmetic.h"  // first: see there

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "driver.h"
#include "engine_runner.h"

namespace {

// FNV-1a over 64-bit words.
struct Hash {
  std::uint64_t value = 1469598103934665603ull;
  void add(std::uint64_t word) {
    for (int byte = 0; byte < 8; ++byte) {
      value ^= (word >> (8 * byte)) & 0xff;
      value *= 1099511628211ull;
    }
  }
  // NaNs hash alike: which NaN an operation yields is not part of the contract.
  void add(double x) { add(x != x ? std::uint64_t(0x7ff8000000000000ull) : bitsOf(x)); }
};

}  // namespace

int main(int argc, char** argv) {
  const int cases = argc > 1 ? std::atoi(argv[1]) : 200;
  for (int seed = 0; seed < cases; ++seed) {
    std::mt19937_64 rng(seed);
    const int dim = uniformInt(rng, 2, seed % 4 == 0 ? 300 : 60);
    const int perItem = uniformInt(rng, 1, 12);
    Items items = randomItems(rng, dim, perItem);
    Hash hash;
    for (bool zi : {true, false}) {
      for (int threads : {1, 3}) {
        ClusteringOptions options = clusteringOptions(zi, seed % 2 == 0);
        options.diss = DissForm::Dist;
        options.threads = ThreadRequest{threads};
        std::vector<double> diss;
        ClusteringResult result;
        result.allocateDiss = [&](std::size_t count) {
          diss.assign(count, 0.0);
          return diss.data();
        };
        runClustering(items.x.data(), dim, perItem, options, result, &testConsole());
        for (double d : diss) hash.add(d);
        for (int s = 0; s < result.height.size(); ++s) hash.add(result.height[s]);
        for (int s = 0; s < result.merge.size(); ++s) hash.add(std::uint64_t(result.merge(s)));
        for (int s = 0; s < result.order.size(); ++s) hash.add(std::uint64_t(result.order[s]));
      }
    }
    const int nClusters = uniformInt(rng, 1, dim);
    WardMixture ward = runWardMixture(items.x.data(), dim, perItem, nClusters, ThreadRequest{2},
                                      &testConsole());
    for (int k = 0; k < ward.mean.size(); ++k) hash.add(ward.mean[k]);
    for (int k = 0; k < ward.proportion.size(); ++k) hash.add(ward.proportion[k]);
    hash.add(ward.sd);
    for (int i = 0; i < ward.membership.size(); ++i) hash.add(std::uint64_t(ward.membership[i]));
    std::printf("%d %016" PRIx64 "\n", seed, hash.value);
  }
  return 0;
}
