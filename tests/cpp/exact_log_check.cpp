// Prints a hash of exactLog's bits over a fixed set of arguments (random
// bit patterns of positive finite doubles, subnormals included, arguments
// near 1, powers of two) and how many took the accurate path: two builds or
// machines agree exactly when they print the same line. No GoogleTest, so
// that the Windows cross-build runs it too.
//
//   exact_log_check [arguments]
#include "exactArithmetic.h"  // first: see there

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "exactLog.h"

namespace {

std::uint64_t splitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  namespace el = korvanthel::exactlog;
  const long count = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::uint64_t state = 27, hash = 1469598103934665603u;
  long accurate = 0;
  for (long i = 0; i < count; ++i) {
    const std::uint64_t r = splitMix(state);
    double x;
    if (i % 2 == 0)
      x = el::fromBits(r & 0x7fffffffffffffffu);  // NaN, Inf, 0 included
    else  // within 2^-10 of 1
      x = el::fromBits(0x3ff0000000000000u + (r & 0x3fffffffffu)) -
          el::fromBits(0x3ff0000000000000u + ((r >> 38) & 0x3fffffffffu)) + 1.0;
    const double y = korvanthel::exactLog(x);
    double fast;
    if (x > 0.0 && y - y == 0.0 && x != 1.0 && !el::quickLog(x, &fast) && !el::fastLog(x, &fast))
      ++accurate;
    const std::uint64_t bits = y != y ? 0x7ff8000000000000u : el::bitsOf(y);
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xff;
      hash *= 1099511628211u;
    }
  }
  std::printf("%ld arguments, %ld on the accurate path, hash %016" PRIx64 "\n", count, accurate,
              hash);
  return 0;
}
