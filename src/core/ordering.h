// Leaf order of a dendrogram and the reordering of its merges.
// Merge tables follow R's convention: dim-1 rows, 2 columns; -k is item k,
// +t the cluster formed at step t (1-based, t < the row's own step).
#ifndef KORVANTHEL_ORDERING_H
#define KORVANTHEL_ORDERING_H

#include <Eigen/Dense>

// Writes the left-to-right leaf order of `merge` into order (dim entries):
// a depth-first walk from the root listing a step's column-1 child before
// its column-2 child.
void order(const Eigen::Ref<const Eigen::MatrixXi>& merge, Eigen::Ref<Eigen::VectorXi> order,
           int dim);

// Turns subtrees so that at every join the closest pair among the end leaves
// of the two children lie side by side; only exchanges entries within merge
// rows, then recomputes order.
void reOrder(const Eigen::Ref<const Eigen::MatrixXd>& diss, Eigen::Ref<Eigen::MatrixXi> merge,
             Eigen::Ref<Eigen::VectorXi> order, int dim);

// reOrder with the dissimilarity of items x and y (1-based) given by d(x, y)
// rather than read from a matrix: the same decisions for the same values.
template <class Distance>
void reOrderBy(Distance d, Eigen::Ref<Eigen::MatrixXi> merge, Eigen::Ref<Eigen::VectorXi> order,
               int dim);

namespace detail {
// Mirrors the cluster formed at step k (1-based) in the working table: its
// children exchange places and each of them is to be mirrored in turn, which
// for the flags means exchanging them and negating each.
void reverseStep(Eigen::MatrixXi& work, Eigen::MatrixXi& flip, int k);
}  // namespace detail

template <class Distance>
void reOrderBy(Distance d, Eigen::Ref<Eigen::MatrixXi> merge, Eigen::Ref<Eigen::VectorXi> order,
               int dim) {
  const int steps = dim - 1;
  // ends(s): first and last leaf of step s's cluster as laid out inside it.
  Eigen::MatrixXi ends = Eigen::MatrixXi::Zero(steps, 2);
  Eigen::MatrixXi flip = Eigen::MatrixXi::Constant(steps, 2, 1);
  Eigen::MatrixXi work = merge;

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
      if (flip(s, c) == -1 && k > 0) detail::reverseStep(work, flip, k);
    }
  }

  merge = work;
  ::order(merge, order, dim);
}

#endif
