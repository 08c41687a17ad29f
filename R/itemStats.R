#' What the criterion sees of each item, and of groups of items
#'
#' `itemStats()` gives, per item, the four numbers that [lrclust()]'s
#' zero-inflated criterion uses and nothing else: the number of values, the
#' number of exact zeros, and the mean and variance of the non-zero values,
#' plus the share of non-zero values (the detection rate). `groupStats()`
#' pools them over groups of items, such as the clusters of a cut of the
#' tree.
#'
#' @section The numbers:
#' The mean and variance are those the clustering computes: the sum and the
#' sum of squares of an item's non-zero values, each added up from zero in
#' the order of the values, give the mean \eqn{\mu = S/k} and the
#' population variance \eqn{\sigma^2 = Q/k - \mu^2}{sigma^2 = Q/k - mu^2}
#' of its \eqn{k} non-zero values, bit for bit as the clustering has them; a
#' variance that rounding pushes below zero is reported as 0, as the
#' criterion takes it. An item without any non-zero value has mean and
#' variance `NA` (the criterion gives it no weight in the pooled moments of
#' a cluster). An item whose variance is 0 (a single non-zero value, or
#' non-zero values all equal, as small counts often are) has an unbounded
#' likelihood, which the criterion caps at \eqn{\log\sigma = -40}{log sigma
#' = -40}: such items stand apart in the tree.
#'
#' Sparse matrices are read as [lrclust()] reads them, in one pass over the
#' stored entries and without a dense copy; dense data are read a block of
#' items at a time, and a `DelayedMatrix` (an HDF5 file's, say) a block of
#' the file at a time (see "Data larger than memory" in [lrclust()]).
#'
#' `groupStats()` pools the items of each group as a cluster pools them:
#' the values and zeros add up, and the mean and variance are those of all
#' non-zero values of the group's items together, \eqn{\mu_g = \sum_i k_i
#' \mu_i / K}{mu_g = sum k_i mu_i / K} and \eqn{\sigma^2_g = \sum_i k_i
#' (\sigma^2_i + (\mu_i - \mu_g)^2) / K}{sigma_g^2 = sum k_i (sigma_i^2 +
#' (mu_i - mu_g)^2) / K} with \eqn{K = \sum_i k_i}{K = sum k_i}: the
#' group's items are pooled one at a time, in the order of the items, by the
#' formula with which the clustering pools two clusters, so that the numbers
#' round as those of the clusters it forms (and as those [lrcut()] compares
#' an item with when it places one left off its cut).
#'
#' @param x The data, in any form [lrclust()] takes: a numeric matrix or
#'   data frame with one item per row, a vector of consecutive blocks of
#'   `perItem` values, a matrix of the Matrix package, a `DelayedMatrix`, or a
#'   `SingleCellExperiment` or Seurat object (see [singleCellContainers]).
#'   For `groupStats()`, also the result of `itemStats()`.
#' @param perItem Values per item, for a vector `x` only.
#' @param assay For a container `x`, the assay (Seurat: the layer) whose
#'   values are described, as in [lrclust()].
#' @param groups The group of each item, one entry per item in the order of
#'   the items: a vector or factor such as [stats::cutree()] or [lrcut()]
#'   returns. Items whose group is `NA` are left out.
#' @param ... For `groupStats()`: `perItem`, when `x` is a vector, or
#'   `assay`, when it is a container.
#' @return `itemStats()`: a data frame of class `"itemStats"`, one row per
#'   item (named by the item labels when `x` has them), with columns
#'   `values` (number of values), `zeros` (number of exact zeros),
#'   `detection` (share of non-zero values), `mean` and `variance` (of the
#'   non-zero values).
#'
#'   `groupStats()`: a data frame with one row per group (in the order of
#'   the levels of `groups`, a factor or made one by [factor()]) and columns `group`, `items`, `values`,
#'   `zeros`, `detection`, `mean` and `variance`.
#' @seealso [lrclust()] for the criterion, [rescaleHeights()] for drawing
#'   the tree.
#' @examples
#' # Counts of 60 genes in 40 cells: three kinds of genes that differ in
#' # level and detection.
#' set.seed(1)
#' level <- rep(c(0.5, 3, 12), each = 20)
#' counts <- matrix(rnbinom(60 * 40, mu = level, size = 2), 60, 40,
#'                  dimnames = list(paste0("gene", 1:60), NULL))
#' stats <- itemStats(counts)
#' head(stats)
#'
#' tree <- lrclust(counts, threads = 2)
#' groups <- cutree(tree, k = 3)
#' groupStats(stats, groups)
#'
#' # A sparse matrix gives the same numbers, read without a dense copy.
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   sparse <- Matrix::Matrix(counts, sparse = TRUE)
#'   all.equal(itemStats(sparse), stats)
#' }
#'
#' # A heatmap of the counts with the tree, the groups and what the
#' # criterion sees of each gene.
#' if (requireNamespace("pheatmap", quietly = TRUE)) {
#'   annotation <- data.frame(group = factor(groups),
#'                            detection = stats$detection,
#'                            mean = log10(stats$mean),
#'                            row.names = rownames(counts))
#'   pheatmap::pheatmap(log1p(counts), cluster_rows = rescaleHeights(tree, "rank"),
#'                      cluster_cols = FALSE, annotation_row = annotation,
#'                      show_rownames = FALSE, show_colnames = FALSE)
#' }
#' @export
itemStats <- function(x, perItem = NULL, assay = "counts") {
  items <- itemBlocks(asItemMatrix(x, assay), perItem,
                      function(dim, perItem, layout) invisible())
  sums <- itemSums(items)
  nonZero <- as.double(sums$nonZero)
  # The moments the clustering loads, without a resolution.
  moments <- .Call("Korvanthel_itemMoments", sums, 0, PACKAGE = "Korvanthel")
  mean <- moments$mean
  variance <- pmax(moments$var, 0)
  none <- sums$nonZero == 0L
  mean[none] <- NA_real_
  variance[none] <- NA_real_
  stats <- data.frame(values = sums$count, zeros = sums$count - sums$nonZero,
                      detection = nonZero / sums$count, mean = mean, variance = variance)
  if (!is.null(items$labels)) rownames(stats) <- items$labels
  class(stats) <- c("itemStats", "data.frame")
  stats
}

#' @rdname itemStats
#' @export
groupStats <- function(x, groups, ...) {
  stats <- if (inherits(x, "itemStats")) x else itemStats(x, ...)
  if (!is.atomic(groups)) groups <- as.integer(groups)
  if (length(groups) != nrow(stats)) {
    stop(sprintf("'groups' must have one entry per item (%d), not %d", nrow(stats),
                 length(groups)), call. = FALSE)
  }
  if (!is.factor(groups)) groups <- factor(groups)
  nonZero <- stats$values - stats$zeros
  # Items without a non-zero value have NA moments and no weight.
  items <- list(n = stats$values, z = stats$zeros, k = nonZero,
                mean = ifelse(nonZero > 0, stats$mean, 0),
                var = ifelse(nonZero > 0, stats$variance, 0))
  pooled <- .Call("Korvanthel_poolGroups", items, as.integer(groups), nlevels(groups),
                  PACKAGE = "Korvanthel")
  k <- pooled$k
  values <- pooled$n
  mean <- pooled$mean
  variance <- pooled$var
  mean[k == 0] <- NA_real_
  variance[k == 0] <- NA_real_
  data.frame(group = factor(levels(groups), levels = levels(groups)),
             items = as.vector(table(groups)), values = values, zeros = values - k,
             detection = k / values, mean = mean, variance = variance)
}
