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
#' for other values up to rounding in the last digits). With
#' `reorder = TRUE` that rounding can show in the leaf order: the sums are
#' taken over the values in column order, and when two leaves are as close
#' to a neighbour but for the last digits, the order of the columns decides
#' which is laid next to it. A shuffle of values with decimals can then
#' flip a pair of leaves (about one in five shuffles of the sunspot years
#' below does), while the merges, and so every `cutree(tree, k = )`, stay the
#' same. Genes group by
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
#' @section Data larger than memory:
#' A `DelayedMatrix` of the \pkg{DelayedArray} package, such as a dataset of
#' an HDF5 file opened with `HDF5Array::HDF5Array()` (or the assay of a
#' `SummarizedExperiment` kept on disk that way), is read a block at a time
#' through DelayedArray's block processing and never whole. The blocks are
#' those of `DelayedArray::defaultAutoGrid()`: fitted to the chunks of the
#' file, of `DelayedArray::getAutoBlockSize()` bytes each (100 MB unless
#' set with `DelayedArray::setAutoBlockSize()`), whole rows or parts of rows.
#' Each block carries the sums of its rows on over its columns, in the order
#' of the columns, so that every item's sums are added up exactly as from
#' the matrix in memory, and the tree is the same bit for bit. The clustering
#' then needs only those sums: memory is one block (and what the file's
#' library reads with it) plus the clustering's own, about 200 bytes per item
#' with `diss = "none"`; time is the reading of the file once (and the rows
#' of the few items the check of "Numerical limits" reads again) beside the
#' clustering. Delayed operations on the matrix (a subset, `log1p()`) are
#' carried out block by block as well. [itemStats()], [lrcut()] (which reads
#' the file twice: the sums, then the shape of the values) and
#' [writeItems()] read such matrices in the same way.
#'
#' The criterion is not monotone: a merge can happen at a lower height than
#' an earlier one (an inversion; [treeSummary()] counts them), so that
#' `tree$height`, in the order of the merges, can decrease from one merge
#' to the next. Trees with inversions plot and
#' reorder as usual and cut by number of clusters with the `hclust` object
#' itself: `cutree(tree, k = )` (also `dendextend::cutree(tree, k = )`,
#' which hands it to [stats::cutree()]). [stats::cutree()] with `h =`
#' refuses them ("the 'height' component of 'tree' is not sorted"), and a
#' cut at a height is ill-defined there: a group merged below the cut can
#' contain a merge above it. A dendrogram, `as.dendrogram(tree)`, keeps only
#' heights, and \pkg{dendextend} cuts it at a height: its `cutree(dend, k = )`
#' and `color_branches(dend, k = )` then give \eqn{k + 1} groups on such
#' trees (or zeros, with a warning). Give it the groups of the `hclust`
#' object instead, in the dendrogram's leaf order:
#' `color_branches(dend, clusters = cutree(tree, k)[order.dendrogram(dend)])`.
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
#' @section Counts and other rounded values:
#' An item whose non-zero values are all equal (a gene whose non-zero
#' counts are all 1, say) has a fitted standard deviation of 0 and an
#' unbounded likelihood; the criterion caps it by taking
#' \eqn{\log\sigma = -40}{log sigma = -40} (the guard of the standard
#' deviation), so that such an item gains about 40 per non-zero value by
#' standing alone and these items form a branch of their own at the top of
#' the tree, whatever their level and share of zeros.
#'
#' Values recorded on a grid of width \eqn{\delta}{delta} (\eqn{\delta =
#' 1}{delta = 1} for counts) are not what a density describes: a recorded
#' value \eqn{y} stands for an underlying value in
#' \eqn{[y - \delta/2, y + \delta/2)}{[y - delta/2, y + delta/2)}. Taking the
#' rounding error \eqn{e} as spread evenly over that step and independent
#' of the value, as Sheppard did for grouped data, its variance is
#' \deqn{\frac{1}{\delta}\int_{-\delta/2}^{\delta/2} e^2\, de =
#'   \frac{\delta^2}{12},}{integral of e^2 / delta over (-delta/2, delta/2)
#'   = delta^2 / 12,}
#' so the values before rounding have the variance of the recorded ones plus
#' \eqn{\delta^2/12}{delta^2 / 12}. With `resolution = ` \eqn{\delta}{delta}
#' every item's variance (of its non-zero values with `zi = TRUE`) gets
#' \eqn{\delta^2/12}{delta^2 / 12} added before anything else is computed.
#' An item of equal counts then has \eqn{\sigma^2 = 1/12}{sigma^2 = 1/12}
#' instead of 0, a bounded likelihood, and joins the items of its level and
#' detection rate.
#'
#' Adding at the level of the items is exact for every cluster: the pooled
#' variance of two clusters is the weighted mean of their variances plus
#' the spread of their means,
#' \deqn{v = \frac{k_1 v_1 + k_2 v_2}{k_1 + k_2} + \frac{k_1 k_2}{(k_1 +
#'   k_2)^2}(\mu_1 - \mu_2)^2,}{v = (k1 v1 + k2 v2) / (k1 + k2) + k1 k2 /
#'   (k1 + k2)^2 (mu1 - mu2)^2,}
#' so with \eqn{v_1 + c}{v1 + c} and \eqn{v_2 + c}{v2 + c} in place of
#' \eqn{v_1}{v1} and \eqn{v_2}{v2} it is \eqn{v + c}{v + c}: by induction
#' every cluster's variance is its variance from the recorded values plus the
#' same \eqn{c = \delta^2/12}{c = delta^2 / 12} (up to rounding in the last
#' digits), the variance of the rounding error of its values.
#'
#' By default (`resolution = NULL`) the values decide: when every one is a
#' whole number of at least 0 (counts, in a matrix, a sparse matrix or a
#' container alike) the resolution is 1, otherwise 0; the value used is
#' recorded in the tree (`tree$resolution`, and in `tree$call`, which
#' `print(tree)` shows) and reported by [treeSummary()]. Values recorded
#' with decimals are taken as exact: give their grid, `resolution = 0.1`
#' say, when they are rounded to it, and `resolution = 0` to take whole
#' numbers as exact. `resolution = 0` computes exactly the criterion
#' without the term. Without the term, `lrclust()` warns (a condition of
#' class `"sigmaGuard"`, whose `items` is their count) when some items meet
#' the guard; set `options(Korvanthel.sigmaGuard = FALSE)` to silence it
#' where the guard is wanted (items of a single value, say).
#'
#' @section Memory and threads:
#' The clustering keeps no table of dissimilarities: each cluster's
#' statistics and a few candidate pairs per cluster, from which any
#' dissimilarity is recomputed bit for bit when needed, about 400 bytes per
#' item beside the data. By default (`diss = "none"`) the tree holds no
#' dissimilarities: a million items of 20 values take well under 1 GB beside
#' the data. Asked for, \eqn{n} items need about \eqn{8 n^2} bytes more
#' with `diss = "matrix"` (the returned \eqn{n \times n}{n x n} matrix: 3 GB
#' for 19,000 items, kept in every saved copy of the tree) and about
#' \eqn{4 n^2} with `diss = "dist"`, so that a machine with 24 GB returns
#' them for some 50,000 and 70,000 items.
#' Clusters are points of a few statistics (counts, mean, variance, share
#' of zeros), and an index over them, with a lower bound of the criterion
#' over every region of that space, finds each cluster's nearest ones
#' exactly while computing only a few hundred criteria per merge instead of
#' about \eqn{n}; where it would not prune (most items alike, or most of
#' them without a variance the bound can use, such as items of equal
#' values without a resolution) the clustering measures so and goes on by
#' comparing every pair, with the same result. The check compares the
#' need with the memory the process can obtain now (available memory, the
#' memory limits of its control group and of every group above it, the
#' address-space limit); a call that cannot fit
#' fails at once with an error that says how much it needs, and, when it
#' asked for dissimilarities, how much `diss = "none"` needs.
#'
#' Every pair's dissimilarity (written into `diss` as it is computed), each
#' merge's new dissimilarities, the search for the closest pair and the few
#' recomputations are done on `threads` threads, over blocks of rows whose
#' results are combined in a fixed order: every result is the same bit for
#' bit whatever the number of threads. Threads that other programs would
#' preempt are not started.
#' A process forked from the R session (by `parallel::mclapply()`,
#' `parallel::mcparallel()` or BiocParallel's `MulticoreParam`) clusters on
#' one thread, whatever `threads` asks: the parent's threads do not exist in
#' it.
#'
#' @param x A numeric matrix or data frame with one row per item and the
#'   item's observations in its columns, a matrix of the Matrix package laid
#'   out the same way (sparse ones such as `dgCMatrix` included: see
#'   "Sparse matrices" below), or a numeric vector of consecutive blocks of
#'   `perItem` values. Logical and integer values are used as doubles, a
#'   pattern matrix as 1 where it stores an entry. A `DelayedMatrix` (an
#'   HDF5 file's, say) is read a block at a time: see "Data larger than
#'   memory". Values must be finite and
#'   within the bound stated under "Numerical limits". A
#'   `SummarizedExperiment` (`SingleCellExperiment`) or Seurat object
#'   stands for the matrix of its assay `assay`, whose rows (the genes) are
#'   the items: see [singleCellContainers].
#' @param perItem Observations per item. Taken from `ncol(x)` for matrices
#'   and data frames (a given value must agree); required for vectors.
#' @param zi `TRUE` for the zero-inflated likelihood, `FALSE` for the
#'   Gaussian one applied to the total counts and the non-zero means and
#'   variances (see [Korvanthel-package]).
#' @param reorder `TRUE` to turn subtrees so that, at every join, the closest
#'   pair among the end leaves of the two joined clusters lie side by side.
#' @param progress `TRUE` to show a text progress bar, on standard error,
#'   for runs that last more than a second. It names the stage under way
#'   (`distances`, `merges`, `dissimilarities`) and, once that stage has run
#'   for a second, estimates the time the run has left from its pace so far.
#'   A running clustering can always
#'   be interrupted (Ctrl-C, Esc); it then releases its memory and leaves the
#'   session as it was, and an R error raised meanwhile (a time limit set by
#'   `setTimeLimit()`, for instance) reaches the caller as itself.
#' @param threads Number of threads, `NULL` or a whole number of at least 1.
#'   The count the run gets (recorded as `tree$threads`) is decided by the
#'   package's one rule, in this order:
#'   \enumerate{
#'     \item in a process forked from the R session after threads ran (by
#'       `parallel::mclapply()` and the like) it is 1;
#'     \item a number given is taken; `NULL` takes the option
#'       `Korvanthel.threads` if it is set; either is capped to the cores
#'       the process may use: the processors its CPU affinity allows (all
#'       online ones without a mask), no more than the CPU quota of its
#'       control group (a container's CPU limit) rounded up;
#'     \item otherwise it is those cores, no more than `OMP_THREAD_LIMIT`
#'       and then `OMP_NUM_THREADS` allow, and 2 while R CMD check limits
#'       the cores (`_R_CHECK_LIMIT_CORES_`);
#'     \item the count is then capped to the work the items give: one
#'       thread per 64 items (one thread for fewer than 128).
#'   }
#'   On a machine busy with other work, fewer threads than cores can be
#'   faster; threads that other programs would preempt are not started.
#' @param resolution The width of the grid the values are rounded to: 1 for
#'   counts, 0 for values taken as exact, or `NULL` (the default): 1 when
#'   every value is a whole number of at least 0, 0 otherwise. Each variance
#'   then includes the rounding variance `resolution^2 / 12`; see "Counts
#'   and other rounded values".
#' @param diss The form of the returned dissimilarities: `"none"` (the
#'   default: no dissimilarities, the memory of the tree alone), `"dist"` (a
#'   [stats::dist()] object: the lower triangle, as `cophenetic()`,
#'   `cluster::silhouette()` and most tools take it) or `"matrix"` (the
#'   n x n matrix, twice that). The reordering works with every form.
#' @param assay For a `SummarizedExperiment` the name or number of its
#'   assay, for a Seurat object the layer of its default assay (see
#'   [singleCellContainers]); not used for other `x`.
#' @return An object of class `"hclust"` with the components of
#'   [stats::hclust()] objects and a few more:
#'   \item{merge, height, order}{the merges, their heights (losses of
#'     log-likelihood, 0 or more, not necessarily increasing) and the leaf
#'     order;}
#'   \item{labels}{the row names of `x`, or `NULL`;}
#'   \item{method, dist.method}{the criterion, in words, and
#'     `"likelihood ratio"`;}
#'   \item{call}{the call, with the resolution chosen when none was given;}
#'   \item{diss}{the dissimilarities of the single items in the form `diss`
#'     asks for: the \eqn{n \times n}{n x n} matrix, symmetric with a zero
#'     diagonal, with the row names of `x` as dimnames, or a `dist` object
#'     with them as labels; absent for `diss = "none"`;}
#'   \item{perItem}{the number of observations per item, as an integer;}
#'   \item{threads}{the number of threads the run was given (see
#'     `threads`), as an integer;}
#'   \item{resolution}{the resolution used (given, or chosen from the
#'     values), as a double;}
#'   \item{itemSums}{what [lrcut()] reads of each item's values, so that
#'     `lrcut(tree)` needs no data: a list of `count` and `nonZero` (the
#'     numbers of values and of non-zero values, integers), `sum` and
#'     `sumOfSquares` (of the values, added in their order as the clustering
#'     adds them), `squares`, `cubes` and `fourthPowers` (sums of the powers
#'     of the non-zero values' deviations from their mean) and `differs`
#'     (whether the non-zero values are not all equal), one entry per item
#'     each: 52 bytes an item.}
#' @seealso [treeSummary()] to describe a tree, [lrcut()] to choose the
#'   number of groups, [wardMixture()] for a sum-of-squares clustering and
#'   mixture parameters, [LRClustParam()] for `bluster::clusterRows()`,
#'   [Korvanthel-package] for the criteria and worked examples.
#' @examples
#' # Monthly sunspot numbers, one item per year; some months have none.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE, threads = 2, diss = "matrix")
#' treeSummary(tree, k = 4)
#' plot(tree, labels = FALSE)
#' rect.hclust(tree, k = 4)
#'
#' # Heights grow with the size of the clusters merged.
#' c(top = max(tree$height), largestPair = max(tree$diss))
#'
#' # The months are exchangeable: shuffled, they give the same merges, at
#' # heights equal but for rounding (sunspot numbers have decimals, whose
#' # sums depend on the order in which they are added).
#' set.seed(1)
#' months <- sample(12)
#' plain <- lrclust(years, threads = 2)
#' shuffled <- lrclust(years[, months], threads = 2)
#' identical(shuffled$merge, plain$merge)
#' all.equal(shuffled$height, plain$height)
#' # Whole numbers add up exactly: in tenths the tree is the same bit for
#' # bit, its reordered leaves included.
#' tenths <- round(10 * years)
#' parts <- c("merge", "height", "order")
#' identical(lrclust(tenths[, months], reorder = TRUE, threads = 2)[parts],
#'           lrclust(tenths, reorder = TRUE, threads = 2)[parts])
#'
#' # Whole numbers get the resolution of counts by default, decimals none.
#' c(tenths = lrclust(tenths, threads = 2)$resolution, years = tree$resolution)
#'
#' # Kept in an HDF5 file, the same values are read a block at a time and
#' # give the same tree.
#' if (requireNamespace("HDF5Array", quietly = TRUE)) {
#'   file <- tempfile(fileext = ".h5")
#'   onDisk <- HDF5Array::writeHDF5Array(tenths, file, "tenths", with.dimnames = TRUE)
#'   print(identical(lrclust(onDisk, reorder = TRUE, threads = 2)[parts],
#'                   lrclust(tenths, reorder = TRUE, threads = 2)[parts]))
#'   unlink(file)
#' }
#'
#' # The same data as a vector of consecutive blocks.
#' same <- lrclust(as.vector(t(years)), perItem = 12, reorder = TRUE,
#'                 threads = 2, diss = "dist")
#' identical(same$merge, tree$merge)
#' @export
lrclust <- function(x, perItem = NULL, zi = TRUE, reorder = FALSE, progress = FALSE,
                    threads = NULL, diss = c("none", "dist", "matrix"), assay = "counts",
                    resolution = NULL) {
  call <- match.call()
  x <- asItemMatrix(x, assay)
  checkFlag(zi, "zi")
  checkFlag(reorder, "reorder")
  checkFlag(progress, "progress")
  threads <- checkThreads(threads)
  diss <- checkDissForm(diss)
  if (!is.null(resolution)) checkResolution(resolution)
  items <- itemBlocks(x, perItem, fitsInMemory(paste0("lrclust:", diss), threads = threads))
  # The call says what the tree was built with, so that print() shows the
  # resolution chosen and evaluating the call again gives the same tree.
  if (is.null(resolution)) call$resolution <- resolution <- detectResolution(items)
  resolution <- as.double(resolution)
  labels <- items$labels
  # The native code names the dissimilarities as it returns them: set in R,
  # the names would cost a copy of them. It reports negative heights and
  # dissimilarities as 0.
  settings <- list(criterion = criterionName(zi), leafOrder = leafOrderName(reorder),
                   diss = diss, threads = threads, progress = progress, labels = labels,
                   resolution = resolution, tuning = loopTuning())
  res <- tryCatch(
    .Call("Korvanthel_lrclust", items$values, items$dim, items$perItem, settings,
          PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError(paste0("lrclust:", diss), items, threads = threads)
  )
  # After the native code has checked the slots of a sparse x: the check
  # reads them.
  warnCancellation(items, zerosApart = TRUE, caller = "lrclust")
  if (resolution == 0) warnSigmaGuard(res$sigmaGuarded, zi)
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
  tree$threads <- res$threads
  tree$resolution <- resolution
  # What lrcut() reads of the data, so that the tree alone cuts as the tree
  # and its data do.
  tree$itemSums <- itemSummary(items)
  # Class "hclust" alone: tools that test class(x) == "hclust" take it.
  structure(tree, class = "hclust")
}
