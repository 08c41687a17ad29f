#' Ward clustering and one-dimensional mixture parameters
#'
#' Clusters the items bottom-up by Ward's criterion until `nClusters`
#' clusters remain, and derives from them a starting point for a
#' one-dimensional Gaussian mixture with a common variance: one centre and
#' one share of the observations per cluster and a single standard
#' deviation.
#'
#' @section The Ward step:
#' Every item starts as a cluster of its own. At each step the two clusters
#' \eqn{P} and \eqn{Q} whose merge increases the total within-cluster sum of
#' squared deviations the least are merged; that increase is
#' \deqn{\frac{n_P n_Q}{n_P + n_Q} (m_P - m_Q)^2,}{nP nQ / (nP + nQ) (mP - mQ)^2,}
#' with \eqn{n} the number of observations and \eqn{m} their mean. It
#' depends on each cluster's count and mean only: the Ward step groups items
#' by their means, weighted by their numbers of values. Zeros are ordinary
#' values here, unlike in [lrclust()]. Ties go to the pair found last when
#' the table of pairs is read row by row, as in [lrclust()]. As there, each
#' merge asks an index of the clusters' counts and means for the few
#' clusters that can matter (the increase is bounded from below over every
#' region of them) instead of comparing every pair, and compares every pair
#' where it measures that the index does not prune (many items of one
#' mean): the same partition either way.
#'
#' @section The two partitions:
#' `cluster` is the Ward partition: the cluster each item was merged into.
#' `mean`, `size` and `proportion` describe these clusters. `nearest`
#' assigns each item instead to the centre that fits its observations best
#' (least sum of squared deviations; ties go to the lower cluster number).
#' The two can differ: an item merged early into a cluster whose mean then
#' moved away lies nearer another centre. On the sunspot example below with
#' 3 clusters, the Ward clusters hold 672, 1332 and 816 observations, the
#' nearest-centre groups 564, 1236 and 1020. `sd` is the root mean squared
#' deviation of all observations from their item's nearest centre.
#'
#' @section Fitting the mixture:
#' The parameters are a starting point for the EM algorithm, which
#' \pkg{mclust} runs: its model `"E"` (`mclust::emE()`) is the
#' one-dimensional mixture with a common variance. EM treats every value as
#' drawn on its own from the mixture, so the fitted mixture no longer keeps
#' an item's values together: its `fit$z` has one row per value, in the
#' order of the data given to it, and one column per component.
#'
#' To fold `fit$z` per item, number each value by its item: for a matrix
#' passed as `as.vector(x)` (column by column) that is
#' `item <- rep(seq_len(nrow(x)), times = ncol(x))`, for a vector of blocks
#' `rep(seq_len(length(x) / perItem), each = perItem)`. Then
#' * `rowsum(fit$z, item) / perItem` is, per item, the share of its values
#'   that each component claims;
#' * the probability of each component for the item as a whole, if all its
#'   values come from one component, is proportional to
#'   \eqn{\pi_g \prod_v \phi(x_v; \mu_g, \sigma)}{pro[g] * prod(dnorm(x_v, mean[g], sd))}
#'   over its values \eqn{x_v}: sum the log densities per item with
#'   `rowsum()`, add `log(pro)`, and normalise (subtracting each row's
#'   maximum first, as the products underflow). Multiplying the rows of
#'   `fit$z` instead would count the proportions once per value.
#'
#' The example does both.
#'
#' Values must be finite and within the bound given under "Numerical limits"
#' in [lrclust()]; `wardMixture()` warns, as `lrclust()` does, when the
#' one-pass variance of an item (of all its values, zeros included) can be
#' off by more than 0.1 %.
#'
#' @inheritParams lrclust
#' @param nClusters Number of clusters, a single whole number from 1 to the
#'   number of items.
#' @param threads Number of threads, as for [lrclust()]: capped to the cores
#'   the process may use (its CPU affinity and its control group's CPU
#'   quota), and 1 in a forked process.
#' @param resolution The width of the grid the values are rounded to, as for
#'   [lrclust()]: each item's variance includes `resolution^2 / 12`. The
#'   Ward step depends on counts and means only, so the clusters stay those
#'   of `resolution = 0` (up to rounding in ties); `sd` includes the rounding
#'   variance.
#' @return An object of class `"wardMixture"`, a list with
#'   \item{mean}{the `nClusters` centres, the means of the Ward clusters;}
#'   \item{sd}{the common standard deviation;}
#'   \item{proportion}{each Ward cluster's share of all observations;}
#'   \item{size}{the number of observations of each Ward cluster (integers,
#'     or doubles when a cluster holds more than 2^31 - 1 observations, as
#'     clusters of a sparse matrix can);}
#'   \item{cluster}{integer, per item: its Ward cluster (1 to `nClusters`),
#'     named by the row names of `x`;}
#'   \item{nearest}{integer, per item: the cluster whose centre fits its
#'     observations best.}
#'
#'   Cluster \eqn{j} is the same in every component. Its `print()` method
#'   shows the mixture and the sizes of both partitions and returns the
#'   object invisibly.
#' @seealso [lrclust()] for the likelihood-ratio clustering.
#' @examples
#' # Three groups of years: quiet, average and active sun.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' mix <- wardMixture(years, 3)
#' mix
#' table(ward = mix$cluster, nearest = mix$nearest)
#'
#' # Fit the mixture to the values by EM, starting from these parameters.
#' if (requireNamespace("mclust", quietly = TRUE)) {
#'   start <- list(pro = mix$proportion, mean = mix$mean,
#'                 variance = list(modelName = "E", d = 1, G = 3,
#'                                 sigmasq = mix$sd^2))
#'   fit <- mclust::emE(as.vector(years), parameters = start)
#'   print(fit$parameters$mean)
#'   sd <- sqrt(fit$parameters$variance$sigmasq)
#'   print(sd)
#'
#'   # fit$z: one row per value of as.vector(years), column by column.
#'   item <- rep(seq_len(nrow(years)), times = ncol(years))
#'   # Per year, the share of its months that each component claims ...
#'   share <- rowsum(fit$z, item) / ncol(years)
#'   print(round(head(share), 3))
#'   # ... and the probability of each component for the year as a whole.
#'   logLik <- sapply(1:3, function(g) {
#'     log(fit$parameters$pro[g]) +
#'       rowsum(dnorm(as.vector(years), fit$parameters$mean[g], sd, log = TRUE), item)
#'   })
#'   posterior <- exp(logLik - apply(logLik, 1, max))
#'   posterior <- posterior / rowSums(posterior)
#'   print(table(ward = mix$cluster,
#'               em = max.col(posterior, ties.method = "first")))
#' }
#'
#' # A vector of consecutive blocks: items {0, 2} and {10, 12}.
#' wardMixture(c(0, 2, 10, 12), 2, perItem = 2)
#' @export
wardMixture <- function(x, nClusters, perItem = NULL, threads = NULL, assay = "counts",
                        resolution = 0) {
  if (missing(nClusters)) stop("'nClusters' is required", call. = FALSE)
  x <- asItemMatrix(x, assay)
  threads <- checkThreads(threads)
  checkResolution(resolution)
  # The cluster count is checked as soon as the number of items is known:
  # the memory needed depends on it.
  fits <- function(dim, perItem, layout) {
    if (!is.numeric(nClusters) || length(nClusters) != 1L || is.na(nClusters) ||
        nClusters != round(nClusters) || nClusters < 1 || nClusters > dim) {
      stop(sprintf("'nClusters' must be a single whole number from 1 to %d, the number of items",
                   as.integer(dim)), call. = FALSE)
    }
    fitsInMemory("ward", nClusters)(dim, perItem, layout)
  }
  items <- itemBlocks(x, perItem, fits)
  res <- tryCatch(
    .Call("Korvanthel_ward", items$values, items$dim, items$perItem,
          as.integer(nClusters), list(threads = threads, resolution = as.double(resolution)),
          PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError("ward", items, nClusters)
  )
  # After the native code has checked the slots of a sparse x: the check
  # reads them.
  warnCancellation(items, zerosApart = FALSE, caller = "wardMixture")
  names(res$cluster) <- items$labels
  names(res$nearest) <- items$labels
  structure(res[c("mean", "sd", "proportion", "size", "cluster", "nearest")],
            class = "wardMixture")
}

#' @rdname wardMixture
#' @param ... Ignored.
#' @export
print.wardMixture <- function(x, ...) {
  k <- length(x$mean)
  perItem <- sum(x$size) / length(x$cluster)
  nearest <- tabulate(x$nearest, nbins = k)
  cat(sprintf("Ward clustering of %d items into %d cluster%s; common sd %s\n",
              length(x$cluster), k, if (k > 1) "s" else "", format(x$sd, digits = 4)))
  print(data.frame(
    mean = signif(x$mean, 4),
    proportion = signif(x$proportion, 3),
    items = tabulate(x$cluster, nbins = k),
    observations = x$size,
    nearestItems = nearest,
    nearestObservations = nearest * perItem,
    row.names = seq_len(k)
  ))
  cat("(items and observations of the Ward clusters, and of the groups of items nearest each centre)\n")
  invisible(x)
}
