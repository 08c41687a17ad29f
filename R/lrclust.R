#' Hierarchical clustering by likelihood ratio
#'
#' Clusters items, each a block of observations (a row of `x`), bottom-up.
#' At every step the two clusters whose union loses the least
#' log-likelihood are merged: the loss is the log-likelihood of the two
#' clusters under a fit each minus that of their union under one fit.
#'
#' @section What the criterion sees:
#' Of each item the criterion uses four numbers only: its number of values
#' \eqn{n}, its number of exact zeros \eqn{z}, and the mean \eqn{\mu} and
#' variance \eqn{\sigma^2} of its \eqn{k = n - z} non-zero values. The
#' values within an item are therefore exchangeable: which column a value
#' sits in plays no part. Shuffling a gene's counts across the cells, or
#' the same permutation of every row's columns, leaves the tree unchanged
#' (exactly so for whole numbers such as counts, whose sums are exact;
#' for other values up to rounding in the last digits). Genes group by
#' expression level, spread and detection rate (share of non-zero values),
#' not by co-expression: two genes expressed at the same level in disjoint
#' sets of cells are as close as two copies of one gene.
#'
#' The method answers "which items have alike distributions of values, in
#' level, spread and share of zeros?". It does not answer "which items rise
#' and fall together across the columns?" (use a correlation distance with
#' [stats::hclust()] for that) nor "which columns are alike?" (cluster
#' `t(x)` instead, where the same exchangeability then holds within each
#' column). See [Korvanthel-package] for the exact criteria.
#'
#' @section The tree:
#' The result is a plain [stats::hclust()] object: [plot()],
#' [stats::cutree()], [stats::as.dendrogram()], [stats::rect.hclust()],
#' `pheatmap::pheatmap(cluster_rows = tree)`, `ggdendro::ggdendrogram()`,
#' `ComplexHeatmap::Heatmap(cluster_rows = tree)`,
#' `dendextend::color_branches()` and `seriation::get_order()` take it as it
#' is. [treeSummary()] reports its size, criterion, heights, inversions and
#' cluster sizes.
#'
#' Heights are losses of log-likelihood. They grow with the size of the
#' clusters merged, since every observation of both contributes to the loss:
#' on the sunspot example below, the top merge is at 1,498.5 while the
#' largest dissimilarity of two single years is 66.7. A height is comparable
#' with the heights of merges of clusters of similar size, not a distance
#' threshold.
#'
#' A loss of log-likelihood between fitted clusters cannot be negative;
#' negative heights and dissimilarities, which rounding can leave behind
#' (of the order of \eqn{10^{-15}} times the log-likelihoods involved), are
#' reported as 0. The merges themselves are chosen from the values as
#' computed.
#'
#' @section Sparse matrices:
#' the rows are read straight from the matrix, in one pass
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
#' an earlier one (an inversion; [treeSummary()] counts them). Trees with
#' inversions plot, reorder and cut by number of clusters as usual
#' (`cutree(tree, k = )`, `dendextend::color_branches(tree, k = )`), but
#' [stats::cutree()] with `h =` refuses them ("the 'height' component of
#' 'tree' is not sorted"), and a cut at a height is ill-defined there: a
#' group merged below the cut can contain a merge above it. Cut such trees
#' by number of clusters.
#'
#' @section Numerical limits:
#' Values must be finite, and their largest magnitude \eqn{M} must satisfy
#' \eqn{4 M^2 N < } `.Machine$double.xmax` (about \eqn{1.8 \cdot 10^{308}}{1.8e308}),
#' \eqn{N} the number of values in all: the sums of squares of the largest
#' clusters, pooled from those of their parts, reach \eqn{N M^2}, and
#' [wardMixture()]'s squared deviations from its centres up to
#' \eqn{4 N M^2}. That is \eqn{M < 4.7 \cdot 10^{153}}{M < 4.7e153} for two values and
#' \eqn{M < 2.1 \cdot 10^{150}}{M < 2.1e150} for ten million. Larger values are refused
#' with an error that states the bound.
#'
#' Variances are computed in one pass, as the mean of the squares minus the
#' square of the mean (the results are kept exactly as that formula gives
#' them). The formula cancels when the variance is small beside the squared
#' mean: for an item of \eqn{k} non-zero values its relative error is at
#' most \eqn{(3k + 3)\,(\epsilon/2)\,(1 + \mu^2/\sigma^2)}{(3k + 3) (eps/2) (1 + mu^2/sigma^2)},
#' \eqn{\epsilon}{eps} = `.Machine$double.eps`. When that bound exceeds 0.1 %
#' for some items, `lrclust()` warns (a condition of class
#' `"varianceCancellation"`, whose `items` are the items' numbers). Counts
#' with \eqn{10^6} added already give such errors (12 values of variance 2:
#' a bound of 0.2 %, enough to change merges), and with \eqn{10^8} added the
#' variances are lost altogether. Removing the common offset avoids it;
#' dividing by a constant does not help (the bound depends on
#' \eqn{\mu^2/\sigma^2} alone). Items whose non-zero values are all equal
#' have no variance to lose and are not flagged (the one-pass formula gives
#' them 0, or a residue of the order of \eqn{k \epsilon \mu^2}{k eps mu^2}). The check
#' reads the values once in R (the few items near the tolerance twice),
#' about as long as laying a matrix out for the clustering takes.
#'
#' @section Memory and threads:
#' The clustering keeps no table of dissimilarities: each cluster's
#' statistics and a few candidate pairs per cluster, from which any
#' dissimilarity is recomputed bit for bit when needed, about 200 bytes per
#' item beside the data. \eqn{n} items need about \eqn{8 n^2} bytes with
#' `diss = "matrix"` (the returned \eqn{n \times n}{n x n} matrix) and
#' about \eqn{4 n^2} with `diss = "dist"`, so that a machine with 24 GB
#' returns them for some 50,000 and 70,000 items; with `diss = "none"` a
#' million items of 20 values take well under 1 GB beside the data, and
#' time (about \eqn{n^2} criteria) is the limit. The check compares the
#' need with the memory the process can obtain now (available memory, the
#' control group's limit, the address-space limit); a call that cannot fit
#' fails at once with an error that says how much it needs.
#'
#' Every pair's dissimilarity (written into `diss` as it is computed), each
#' merge's new dissimilarities, the search for the closest pair and the few
#' recomputations are done on `threads` threads, over blocks of rows whose
#' results are combined in a fixed order: every result is the same bit for
#' bit whatever the number of threads. Threads that other programs would
#' preempt are not started.
#'
#' @param x A numeric matrix or data frame with one row per item and the
#'   item's observations in its columns, a matrix of the Matrix package laid
#'   out the same way (sparse ones such as `dgCMatrix` included: see
#'   "Sparse matrices" below), or a numeric vector of consecutive blocks of
#'   `perItem` values. Logical and integer values are used as doubles, a
#'   pattern matrix as 1 where it stores an entry. Values must be finite and
#'   within the bound stated under "Numerical limits".
#' @param perItem Observations per item. Taken from `ncol(x)` for matrices
#'   and data frames (a given value must agree); required for vectors.
#' @param zi `TRUE` for the zero-inflated likelihood, `FALSE` for the
#'   Gaussian one applied to the total counts and the non-zero means and
#'   variances (see [Korvanthel-package]).
#' @param reorder `TRUE` to turn subtrees so that, at every join, the closest
#'   pair among the end leaves of the two joined clusters lie side by side.
#' @param progress `TRUE` to show a text progress bar, on standard error,
#'   for runs that last more than a second. A running clustering can always
#'   be interrupted (Ctrl-C, Esc); it then releases its memory and leaves the
#'   session as it was, and an R error raised meanwhile (a time limit set by
#'   `setTimeLimit()`, for instance) reaches the caller as itself.
#' @param threads Number of threads. `NULL` (the default) takes the option
#'   `Korvanthel.threads` if it is set, otherwise every core the process may
#'   use, no more than `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` allow. On a
#'   machine busy with other work, fewer threads than cores can be faster.
#' @param diss The form of the returned dissimilarities: `"matrix"` (the
#'   n x n matrix), `"dist"` (a [stats::dist()] object: the lower triangle,
#'   half the memory, as `cophenetic()`, `cluster::silhouette()` and most
#'   tools take it) or `"none"`. The reordering works with every form.
#' @return An object of class `"hclust"` with the components of
#'   [stats::hclust()] objects and two more:
#'   \item{merge, height, order}{the merges, their heights (losses of
#'     log-likelihood, 0 or more, not necessarily increasing) and the leaf
#'     order;}
#'   \item{labels}{the row names of `x`, or `NULL`;}
#'   \item{method, dist.method}{the criterion, in words, and
#'     `"likelihood ratio"`;}
#'   \item{call}{the call;}
#'   \item{diss}{the dissimilarities of the single items in the form `diss`
#'     asks for: the \eqn{n \times n}{n x n} matrix, symmetric with a zero
#'     diagonal, with the row names of `x` as dimnames, or a `dist` object
#'     with them as labels; absent for `diss = "none"`;}
#'   \item{perItem}{the number of observations per item, as an integer.}
#' @seealso [treeSummary()] to describe a tree, [lrcut()] to choose the
#'   number of groups, [wardMixture()] for a sum-of-squares clustering and
#'   mixture parameters, [LRClustParam()] for `bluster::clusterRows()`,
#'   [Korvanthel-package] for the criteria and worked examples.
#' @examples
#' # Monthly sunspot numbers, one item per year; some months have none.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE, threads = 2)
#' treeSummary(tree, k = 4)
#' plot(tree, labels = FALSE)
#' rect.hclust(tree, k = 4)
#'
#' # Heights grow with the size of the clusters merged.
#' c(top = max(tree$height), largestPair = max(tree$diss))
#'
#' # The months are exchangeable: the same tree with them shuffled.
#' shuffled <- lrclust(years[, sample(12)], reorder = TRUE, threads = 2)
#' identical(shuffled$merge, tree$merge)
#'
#' # The same data as a vector of consecutive blocks.
#' same <- lrclust(as.vector(t(years)), perItem = 12, reorder = TRUE,
#'                 threads = 2, diss = "dist")
#' identical(same$merge, tree$merge)
#' @export
lrclust <- function(x, perItem = NULL, zi = TRUE, reorder = FALSE, progress = FALSE,
                    threads = NULL, diss = c("matrix", "dist", "none")) {
  call <- match.call()
  checkFlag(zi, "zi")
  checkFlag(reorder, "reorder")
  checkFlag(progress, "progress")
  threads <- checkThreads(threads)
  diss <- checkDissForm(diss)
  items <- itemBlocks(x, perItem, fitsInMemory(paste0("lrclust:", diss)))
  settings <- list(criterion = criterionName(zi), leafOrder = leafOrderName(reorder),
                   diss = diss, threads = threads, progress = progress)
  # Called here rather than through a wrapper function, so that no promise
  # keeps a second reference to the result and "diss" gets its dimnames in
  # place instead of being copied. The native code reports negative
  # heights and dissimilarities as 0.
  res <- tryCatch(
    .Call("Korvanthel_lrclust", items$values, items$dim, items$perItem, settings,
          PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError(paste0("lrclust:", diss), items)
  )
  # After the native code has checked the slots of a sparse x: the check
  # reads them.
  warnCancellation(items, zerosApart = TRUE, caller = "lrclust")
  labels <- items$labels
  # Calling the replacement function on the list element, rather than
  # dimnames(res$diss) <- or a local copy, lets R set the attribute in place,
  # byte-compiled or not: "diss" is the largest object by far.
  if (!is.null(labels) && diss == "matrix") {
    res[["diss"]] <- `dimnames<-`(res[["diss"]], list(labels, labels))
  } else if (!is.null(labels) && diss == "dist") {
    res[["diss"]] <- `attr<-`(res[["diss"]], "Labels", labels)
  }
  tree <- list(
    merge = res$merge,
    height = res$height,
    order = res$order,
    labels = labels,
    method = if (zi) "zero-inflated Gaussian likelihood ratio" else "Gaussian likelihood ratio",
    call = call,
    dist.method = "likelihood ratio"
  )
  if (diss != "none") tree$diss <- res[["diss"]]
  tree$perItem <- items$perItem
  # Class "hclust" alone: tools that test class(x) == "hclust" take it.
  structure(tree, class = "hclust")
}
