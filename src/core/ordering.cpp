#include "exactArithmetic.h"  // first: see there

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

void reOrder(const Eigen::Ref<const Eigen::MatrixXd>& diss, Eigen::Ref<Eigen::MatrixXi> merge,
             Eigen::Ref<Eigen::VectorXi> order, int dim) {
  reOrderBy([&diss](int x, int y) { return diss(x - 1, y - 1); }, merge, order, dim);
}

namespace detail {

void reverseStep(Eigen::MatrixXi& work, Eigen::MatrixXi& flip, int k) {
  std::swap(work(k - 1, 0), work(k - 1, 1));
  if (flip(k - 1, 0) == flip(k - 1, 1)) {
    flip(k - 1, 0) = -flip(k - 1, 0);
    flip(k - 1, 1) = -flip(k - 1, 1);
  }
}

}  // namespace detail
