// The smallest and largest of a vector of values in one pass that polls
// the host: R's min() and max() cannot be interrupted, and a sparse matrix
// of 2e8 stored values took four such passes before its checks were done.
#ifndef KORVANTHEL_VALUEBOUNDS_H
#define KORVANTHEL_VALUEBOUNDS_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "console.h"

struct ValueBounds {
  // Both NaN when any value is not finite (NA, NaN, an infinity); both
  // +infinity and -infinity respectively for no values.
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  bool finite() const { return !std::isnan(lowest); }
};

// value(i) for i in 0 .. count-1, as a double (NaN for R's NA).
template <class Value>
ValueBounds valueBounds(std::int64_t count, Value value, Console* console) {
  ValueBounds bounds;
  WorkMeter meter(console);
  constexpr std::int64_t kChunk = 4096;
  for (std::int64_t first = 0; first < count; first += kChunk) {
    const std::int64_t last = first + kChunk < count ? first + kChunk : count;
    double lowest = bounds.lowest, highest = bounds.highest;
    bool finite = true;
    for (std::int64_t i = first; i < last; ++i) {
      const double v = value(i);
      // A NaN fails both comparisons with itself, an infinity the test below.
      finite = finite && std::isfinite(v);
      lowest = v < lowest ? v : lowest;
      highest = v > highest ? v : highest;
    }
    if (!finite) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return {nan, nan};
    }
    bounds.lowest = lowest;
    bounds.highest = highest;
    meter.add(last - first);
  }
  return bounds;
}

#endif
