#' Hierarchical clustering by likelihood ratio
#'
#' Clusters items, each a block of observations, bottom-up. At every step the
#' two clusters whose union loses the least log-likelihood are merged: the
#' loss is the log-likelihood of the two clusters under a fit each minus that
#' of their union under one fit.
#'
#' Exact zeros are always counted apart: means and variances are those of the
#' non-zero values. With `zi = TRUE` a cluster's likelihood is zero-inflated,
#' a Bernoulli share of zeros times a Gaussian for the non-zero values. With
#' `zi = FALSE` the Gaussian likelihood ratio is applied to the total counts
#' and the non-zero means and variances.
#'
#' Memory: n items need about 12 n^2 bytes (the returned n x n matrix and
#' the working table); a call that cannot fit fails at once, before its data
#' are converted or read, with an error that says how much it needs.
#'
#' Sparse matrices: the rows are read straight from the matrix, in one pass
#' over its stored entries and without a dense copy, and give the tree of the
#' same data in a dense matrix. The columns cost no memory, and a matrix may
#' have more than 2^31 cells. `dgCMatrix`, `dgRMatrix` and their logical
#' (`lgCMatrix`, `lgRMatrix`) and pattern (`ngCMatrix`, `ngRMatrix`) kinds
#' are read as they are. Other classes of the Matrix package (triplets such
#' as `dgTMatrix`, whose duplicated entries add up; symmetric, triangular and
#' diagonal matrices) are first converted into one of these, at the cost of a
#' copy of the stored entries; dense ones become a base matrix.
#'
#' The criterion is not monotone: a merge can happen at a lower height than
#' an earlier one (an inversion). Such trees plot and cut by number of
#' clusters (`cutree(tree, k = )`) as usual, but `cutree(tree, h = )` refuses
#' them with R's own message.
#'
#' @param x A numeric matrix or data frame with one row per item and the
#'   item's observations in its columns, a matrix of the Matrix package laid
#'   out the same way (sparse ones such as `dgCMatrix` included: see
#'   "Sparse matrices" in the Details of [lrclust()]), or a numeric vector of
#'   consecutive blocks of `perItem` values.
#'   Logical and integer values are used as doubles, a pattern matrix as 1
#'   where it stores an entry. Values must be finite and at most 1e154 in
#'   magnitude (their squares enter the variances).
#' @param perItem Observations per item. Taken from `ncol(x)` for matrices
#'   and data frames (a given value must agree); required for vectors.
#' @param zi `TRUE` for the zero-inflated likelihood, `FALSE` for the Gaussian
#'   one on the non-zero statistics.
#' @param reorder `TRUE` to turn subtrees so that, at every join, the closest
#'   pair among the end leaves of the two joined clusters lie side by side.
#' @param progress `TRUE` to show a text progress bar while clustering.
#'   A running clustering can always be interrupted (Ctrl-C, Esc); it then
#'   releases its memory and leaves the session as it was.
#' @return An object of class `c("lrclust", "hclust")` with the components of
#'   [stats::hclust()] objects (`merge`, `height`, `order`, `labels`,
#'   `method`, `call`, `dist.method`) and `diss`, the item-by-item
#'   dissimilarity matrix. Heights are losses of log-likelihood and need not
#'   increase.
#' @seealso [wardMixture()] for a sum-of-squares clustering and mixture
#'   parameters, [Korvanthel-package] for the criteria.
#' @examples
#' # Monthly sunspot numbers, one item per year; some months have none.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years[1:40, ], reorder = TRUE)
#' tree
#' table(cutree(tree, k = 4))
#' plot(tree, cex = 0.6)
#'
#' # The same data as a vector of consecutive blocks.
#' same <- lrclust(as.vector(t(years[1:40, ])), perItem = 12, reorder = TRUE)
#' identical(same$merge, tree$merge)
#' @export
lrclust <- function(x, perItem = NULL, zi = TRUE, reorder = FALSE, progress = FALSE) {
  call <- match.call()
  checkFlag(zi, "zi")
  checkFlag(reorder, "reorder")
  checkFlag(progress, "progress")
  items <- itemBlocks(x, perItem, fitsInMemory("lrclust"))
  settings <- list(criterion = criterionName(zi), leafOrder = leafOrderName(reorder),
                   progress = progress)
  # Called here rather than through a wrapper function, so that no promise
  # keeps a second reference to the result and "diss" gets its dimnames in
  # place instead of being copied.
  res <- tryCatch(
    .Call("Korvanthel_lrclust", items$values, items$dim, items$perItem, settings,
          PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError("lrclust", items)
  )
  labels <- items$labels
  # Calling the replacement function on the list element, rather than
  # dimnames(res$diss) <- or a local copy, lets R set the attribute in place,
  # byte-compiled or not: "diss" is the largest object by far.
  if (!is.null(labels)) res[["diss"]] <- `dimnames<-`(res[["diss"]], list(labels, labels))
  structure(
    list(
      merge = res$merge,
      height = res$height,
      order = res$order,
      labels = labels,
      method = if (zi) "zero-inflated Gaussian likelihood ratio" else "Gaussian likelihood ratio",
      call = call,
      dist.method = "likelihood ratio",
      diss = res$diss,
      perItem = items$perItem
    ),
    class = c("lrclust", "hclust")
  )
}
