// Whether values are counts: every one a finite whole number of at least 0.
// lrclust() takes the rounding variance of counts (resolution 1) when they
// are, so the test reads each value once and polls the host like the other
// passes over the data.
#ifndef KORVANTHEL_COUNTVALUES_H
#define KORVANTHEL_COUNTVALUES_H

#include <cmath>
#include <cstdint>

#include "console.h"

// value(i) for i in 0 .. count-1, as a double (NaN for R's NA). No values
// are counts. NaN and the infinities are not: NaN fails every comparison,
// and floor(inf) == inf is rejected by isfinite. -0.0 is a zero.
template <class Value>
bool allCounts(std::int64_t count, Value value, Console* console) {
  WorkMeter meter(console);
  constexpr std::int64_t kChunk = 4096;
  for (std::int64_t first = 0; first < count; first += kChunk) {
    const std::int64_t last = first + kChunk < count ? first + kChunk : count;
    bool counts = true;
    for (std::int64_t i = first; i < last; ++i) {
      const double v = value(i);
      counts = counts && std::isfinite(v) && v >= 0.0 && v == std::floor(v);
    }
    if (!counts) return false;
    meter.add(last - first);
  }
  return true;
}

#endif
