#' Korvanthel: hierarchical clustering by likelihood ratios
#'
#' Korvanthel clusters items bottom-up. An item is a block of observations,
#' a row of a table: the counts of one gene across cells, the abundances of
#' one species across sites, the values of one year across its months. Two
#' clusters are compared by how much log-likelihood is lost when one
#' distribution describes both instead of one each. [lrclust()] builds the
#' tree, a plain [stats::hclust()] object (counts get `resolution = 1` by
#' default); [lrcut()] chooses the number of groups and cuts the tree there;
#' [lrboot()] gives the bootstrap support of every branch and group;
#' [treeSummary()] describes the tree and [rescaleHeights()] redraws it with
#' readable heights; [itemStats()] and [groupStats()] give what the
#' criterion sees of each item and of each group; [wardMixture()] gives a
#' sum-of-squares clustering with the parameters of a one-dimensional
#' mixture; [LRClustParam()] brings the criterion to
#' `bluster::clusterRows()`. A `SingleCellExperiment` or a Seurat object is
#' taken in place of its counts matrix ([singleCellContainers]).
#'
#' @section What the criterion sees:
#' Of each item only four numbers enter: its number of values \eqn{n}, its
#' number of exact zeros \eqn{z} (\eqn{-0} counts as a zero), and the mean
#' \eqn{\mu} and the variance \eqn{\sigma^2} (divisor \eqn{k}) of its
#' \eqn{k = n - z} non-zero values. The values within an item are
#' exchangeable: their order, the column each sits in, plays no part, so
#' shuffling a gene's counts across the cells leaves the tree unchanged
#' (exactly for whole numbers such as counts, whose sums are exact; up to
#' rounding in the last digits otherwise).
#'
#' So the method answers: which items have alike distributions of values,
#' in level, spread and share of zeros (for genes: expression level and
#' detection rate; for species: abundance and how often they are absent;
#' for years: activity and the number of quiet months)? It does not answer
#' which items rise and fall together across the columns (co-expression,
#' co-occurrence, seasonality): two genes expressed at one level in
#' disjoint sets of cells are as close as two copies of one gene. For that,
#' cluster a correlation distance with [stats::hclust()]. Nor does it
#' compare the columns: cluster `t(x)` for that, and the same holds within
#' each column then.
#'
#' @section The criteria:
#' A cluster, an item or the union of several, has the counts \eqn{n},
#' \eqn{z} and \eqn{k} of its values, zeros and non-zero values (those of
#' its items added up) and the mean \eqn{\mu} and variance \eqn{\sigma^2}
#' of all its non-zero values. An item without non-zero values has
#' \eqn{\mu = \sigma^2 = 0} and weighs nothing in them.
#'
#' With `zi = TRUE` (zero-inflated: a share \eqn{p_0 = z/n} of zeros and a
#' Gaussian for the non-zero values) a cluster's maximised log-likelihood is
#' \deqn{L = z \log\frac{z}{n} + k \log\frac{k}{n} - k \left(\log\sigma +
#' \tfrac12\log 2\pi + \tfrac12\right),}{L = z log(z/n) + k log(k/n) - k
#' (log sigma + log(2 pi)/2 + 1/2),}
#' where a term with \eqn{z = 0} is 0 and a cluster of zeros only has
#' \eqn{L = 0}. The dissimilarity of clusters \eqn{A} and \eqn{B} is
#' \eqn{L_A + L_B - L_{A \cup B}}{L(A) + L(B) - L(A and B)}.
#'
#' With `zi = FALSE` it is the Gaussian likelihood ratio
#' \deqn{D = N \log\sigma_{AB} - n_A \log\sigma_A - n_B \log\sigma_B,
#' \quad N = n_A + n_B,}{D = N log sAB - nA log sA - nB log sB, N = nA + nB,}
#' with \eqn{\sigma_A}{sA}, \eqn{\sigma_B}{sB} the standard deviations of the
#' non-zero values of \eqn{A} and \eqn{B}, and \eqn{\sigma_{AB}^2}{sAB^2} the
#' variance of the pool in which each cluster's non-zero mean and variance
#' are weighted by its total count \eqn{n}, zeros included:
#' \deqn{\sigma_{AB}^2 = \frac{n_A \sigma_A^2 + n_B \sigma_B^2 + n_A (\mu_A -
#' \mu)^2 + n_B (\mu_B - \mu)^2}{N}, \quad \mu = \frac{n_A \mu_A + n_B
#' \mu_B}{N}.}{sAB^2 = (nA sA^2 + nB sB^2 + nA (muA - mu)^2 + nB (muB -
#' mu)^2) / N, mu = (nA muA + nB muB) / N.}
#' Without zeros that is the Gaussian likelihood ratio of all the values.
#' With zeros it is neither that (the zeros' value 0 enters nowhere) nor
#' the Gaussian likelihood ratio of the non-zero values (which would weigh
#' by \eqn{k}): each item counts with its total number of values, as if all
#' of them had the non-zero values' mean and variance. The cluster formed
#' by a merge keeps the mean and variance of its non-zero values.
#'
#' In both, a standard deviation below \eqn{10^{-16}} (an item with a single
#' non-zero value, or with identical ones) enters as \eqn{\log\sigma = -40}{log(sigma) = -40}
#' instead of \eqn{-\infty}, so such items have a finite likelihood; a
#' variance that rounding pushes below zero counts as zero; dissimilarities
#' below \eqn{10^{-16}} in magnitude are 0, and [lrclust()] reports negative
#' ones, which only rounding makes, as 0.
#'
#' Use `zi = TRUE` when zeros are a state of their own (no expression, no
#' individual, no sunspot) whose frequency tells items apart; use
#' `zi = FALSE` when the level and spread of the non-zero values should
#' matter and the zeros only lend their item weight.
#'
#' @section Heights:
#' A merge height is the log-likelihood lost by that merge, 0 or more. It
#' grows with the size of the clusters merged, since every observation of
#' both contributes: in the sunspot example below the top merge is at
#' 1,498.5, the largest dissimilarity of two single years 66.7. The loss of
#' a merge can be smaller than that of an earlier one, so heights need not
#' increase (inversions). `cutree(tree, k = )` works on every tree;
#' `cutree(tree, h = )` refuses trees with inversions (see [lrclust()]).
#' [rescaleHeights()] gives a tree of the same merges with heights to draw
#' (square roots, ranks or the loss per observation).
#'
#' @section Three kinds of data:
#' *Genes of a single-cell table.* The items are the genes, the rows of the
#' genes-by-cells count matrix, as a `dgCMatrix` or dense; raw counts keep
#' the zeros exact (so do log-normalised counts). A Seurat object or a
#' `SingleCellExperiment` is clustered as it is, by its counts
#' ([singleCellContainers]); `bluster::clusterRows(m,
#' LRClustParam(cut.params = list(k = 8)))` runs it in a bluster pipeline.
#' On counts [lrclust()] takes `resolution = 1` by default, so that genes
#' whose non-zero counts are all equal join genes of their level instead of
#' standing apart, and keeps in the tree what [lrcut()] needs to calibrate
#' its choice to counts. The modules found are genes of alike level and
#' detection rate, not co-expressed genes.
#'
#' *Species of an ecological table.* Community tables such as vegan's `BCI`
#' have sites in rows, so the species are the rows of `t(BCI)`. Species then
#' group by abundance and by how often they are absent, not by which sites
#' they share.
#'
#' *A time series cut into blocks.* Each block (a year of months, a day of
#' hours) is an item: a matrix with one block per row, or the series itself
#' with `perItem`. Blocks group by level, spread and the number of zero
#' values, not by their shape within the block.
#'
#' The examples below run one of each on simulated or bundled data; the
#' README has them at more length.
#'
#' @examples
#' ## Genes of a single-cell table: 90 genes of 60 cells, three levels of
#' ## expression, as a sparse matrix.
#' set.seed(1)
#' level <- rep(c(0.5, 4, 30), each = 30)
#' counts <- matrix(rnbinom(90 * 60, mu = level, size = 1.5), nrow = 90,
#'                  dimnames = list(paste0("gene", 1:90), NULL))
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   counts <- Matrix::Matrix(counts, sparse = TRUE)
#' }
#' genes <- lrclust(counts, reorder = TRUE, threads = 2)
#' modules <- lrcut(genes)
#' modules
#' table(module = as.integer(modules), level)
#' groupStats(counts, modules)
#'
#' ## Species of an ecological table: 40 species at 25 sites, common and
#' ## rare ones; rows are species.
#' abundance <- rbind(matrix(rpois(20 * 25, 6), 20),
#'                    matrix(rpois(20 * 25, 6) * rbinom(20 * 25, 1, 0.2), 20))
#' species <- lrclust(abundance)
#' table(group = cutree(species, k = 2), rep(c("common", "rare"), each = 20))
#'
#' ## A time series cut into blocks: monthly sunspot numbers, one year a row.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE)
#' treeSummary(tree, k = 4)
#' round(tapply(rowMeans(years), cutree(tree, k = 4), mean))
#' @useDynLib Korvanthel
#' @importFrom Rcpp evalCpp
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  if ("bluster" %in% loadedNamespaces()) defineBlusterParam()
  setHook(packageEvent("bluster", "onLoad"), defineBlusterParam)
}

.onUnload <- function(libpath) {
  hooks <- getHook(packageEvent("bluster", "onLoad"))
  kept <- Filter(function(hook) !identical(hook, defineBlusterParam), hooks)
  setHook(packageEvent("bluster", "onLoad"), kept, "replace")
}
