// The literal loop: at every step the whole active triangle of the table is
// rescanned and the table updated in the textbook order. It is the
// reference the faster loops reproduce.
#ifndef KORVANTHEL_LITERALLOOP_H
#define KORVANTHEL_LITERALLOOP_H

#include <cstdint>
#include <vector>

#include "console.h"
#include "hclustOriginal.h"

// Engine supplies recordMerge(step, a, b, height), poolInto(a, b),
// slotDistance(first, second) and moveSlot(from, to) on 0-based slots, and
// its filled table.
template <class Engine>
class LiteralLoop {
 public:
  LiteralLoop(Engine& engine, Console* console)
      : engine_(engine), dist_(engine.dist), newDist_(engine.newDist), dim_(engine.dim),
        console_(console) {}

  void run(int nClusters);

 private:
  // The textbook order of one merge's updates, on 1-based positions: all
  // new distances first, then the move of position m into b, then the
  // table's rows and columns.
  void update(int m, int a, int b);

  Engine& engine_;
  double** dist_;
  double* newDist_;
  int dim_;
  Console* console_;
};

template <class Engine>
void LiteralLoop<Engine>::update(int m, int a, int b) {
  // d(p, q) for positions p > q is dist[p-2][q-1].
  double** dist = dist_;
  double* newDist = newDist_;
  std::vector<int> others;
  others.reserve(std::size_t(m));
  for (int p = 1; p <= m; ++p)
    if (p != a && p != b) others.push_back(p);
  for (int p : others) newDist[p - 1] = engine_.slotDistance(p - 1, a - 1);
  if (b != m) engine_.moveSlot(m - 1, b - 1);
  for (int q = 1; q <= a - 1; ++q) dist[a - 2][q - 1] = newDist[q - 1];
  for (int p = a + 1; p <= m - 1; ++p) dist[p - 2][a - 1] = newDist[p - 1];
  if (b != m) {
    for (int q = 1; q <= a - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int q = a + 1; q <= b - 1; ++q) dist[b - 2][q - 1] = dist[m - 2][q - 1];
    for (int p = b + 1; p <= m - 1; ++p) dist[p - 2][b - 1] = dist[m - 2][p - 1];
  }
}

template <class Engine>
void LiteralLoop<Engine>::run(int nClusters) {
  if (dim_ <= nClusters) return;
  WorkMeter meter(console_);
  meter.beginPhase(Phase::Merges, std::int64_t(dim_) * dim_ / 2);
  for (int m = dim_; m > nClusters; --m) {
    // Positions a < b are 1-based: the row-major scan with "<=" from
    // dist[0][0], the last minimal entry winning.
    double min = dist_[0][0];
    int a = 1, b = 2;
    for (int r = 0; r <= m - 2; ++r) {
      const double* rowR = dist_[r];
      for (int c = 0; c <= r; ++c) {
        if (rowR[c] <= min) {
          min = rowR[c];
          a = c + 1;
          b = r + 2;
        }
      }
    }
    engine_.recordMerge(dim_ - m, a - 1, b - 1, min);
    engine_.poolInto(a - 1, b - 1);
    update(m, a, b);
    meter.add(m + std::int64_t(m) * (m - 1) / 2);
  }
  meter.endPhase();
}

#endif
