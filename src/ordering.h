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

#endif
