#include "ordering.h"

#include <utility>

void order(const Eigen::Ref<const Eigen::MatrixXi>& merge, Eigen::Ref<Eigen::VectorXi> order,
           int dim) {
  // Depth-first walk with an explicit stack (a chain of dim items is dim
  // deep), column 1 before column 2. The order vector holds both: leaves are
  // written from its front, the stack of pending cluster numbers grows down
  // from its back. Every pending entry holds at least one unwritten leaf, so
  // the two never meet on a consistent table; the checks only keep a
  // malformed one (a step number of 0 or beyond dim-1) inside the table and
  // the vector.
  const int size = int(order.size());
  if (dim < 2 || size < dim) return;
  int written = 0;
  int top = size;
  order[--top] = merge(dim - 2, 1);
  order[--top] = merge(dim - 2, 0);
  while (top < size) {
    int entry = order[top++];
    if (entry < 0) {
      order[written++] = -entry;
    } else if (entry >= 1 && entry <= dim - 1 && top - 2 >= written) {
      order[--top] = merge(entry - 1, 1);
      order[--top] = merge(entry - 1, 0);
    } else {
      break;
    }
  }
}

namespace {

// Mirrors the cluster formed at step k (1-based) in the working table: its
// children exchange places and each of them is to be mirrored in turn, which
// for the flags means exchanging them and negating each.
void reverseStep(Eigen::MatrixXi& work, Eigen::MatrixXi& flip, int k) {
  std::swap(work(k - 1, 0), work(k - 1, 1));
  if (flip(k - 1, 0) == flip(k - 1, 1)) {
    flip(k - 1, 0) = -flip(k - 1, 0);
    flip(k - 1, 1) = -flip(k - 1, 1);
  }
}

}  // namespace

void reOrder(const Eigen::Ref<const Eigen::MatrixXd>& diss, Eigen::Ref<Eigen::MatrixXi> merge,
             Eigen::Ref<Eigen::VectorXi> order, int dim) {
  const int steps = dim - 1;
  // ends(s): first and last leaf of step s's cluster as laid out inside it.
  Eigen::MatrixXi ends = Eigen::MatrixXi::Zero(steps, 2);
  Eigen::MatrixXi flip = Eigen::MatrixXi::Constant(steps, 2, 1);
  Eigen::MatrixXi work = merge;
  auto d = [&diss](int x, int y) { return diss(x - 1, y - 1); };

  for (int s = 0; s < steps; ++s) {
    int l = work(s, 0), r = work(s, 1);
    if (l < 0 && r < 0) {
      ends(s, 0) = -l;
      ends(s, 1) = -r;
    } else if (l < 0) {
      int L = -l, b0 = ends(r - 1, 0), b1 = ends(r - 1, 1);
      ends(s, 0) = L;
      // Equality (and NaN) reverses the cluster so that b1 comes next to L.
      if (d(L, b1) > d(L, b0)) {
        ends(s, 1) = b1;
      } else {
        flip(s, 1) = -1;
        ends(s, 1) = b0;
      }
    } else if (r < 0) {
      int R = -r, a0 = ends(l - 1, 0), a1 = ends(l - 1, 1);
      ends(s, 1) = R;
      if (d(R, a1) > d(R, a0)) {
        flip(s, 0) = -1;
        ends(s, 0) = a1;
      } else {
        ends(s, 0) = a0;
      }
    } else {
      int a0 = ends(l - 1, 0), a1 = ends(l - 1, 1);
      int b0 = ends(r - 1, 0), b1 = ends(r - 1, 1);
      double d00 = d(a0, b0), d01 = d(a0, b1), d10 = d(a1, b0), d11 = d(a1, b1);
      double m = d00;
      if (d01 < m) m = d01;
      if (d10 < m) m = d10;
      if (d11 < m) m = d11;
      if (d10 == m) {
        ends(s, 0) = a0;
        ends(s, 1) = b1;
      } else if (d00 == m) {
        flip(s, 0) = -1;
        ends(s, 0) = a1;
        ends(s, 1) = b1;
      } else if (d01 == m) {
        flip(s, 0) = -1;
        flip(s, 1) = -1;
        ends(s, 0) = a1;
        ends(s, 1) = b0;
      } else {
        flip(s, 1) = -1;
        ends(s, 0) = a0;
        ends(s, 1) = b0;
      }
    }
  }

  // Step 1 always joins two items, so row 0 is never visited.
  for (int s = steps - 1; s >= 1; --s) {
    for (int c = 0; c < 2; ++c) {
      int k = work(s, c);
      if (flip(s, c) == -1 && k > 0) reverseStep(work, flip, k);
    }
  }

  merge = work;
  ::order(merge, order, dim);
}
