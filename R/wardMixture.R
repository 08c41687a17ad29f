#' Ward clustering and one-dimensional mixture parameters
#'
#' Clusters the items bottom-up by Ward's criterion (the increase of the
#' within-cluster sum of squares) until `nClusters` clusters remain, and
#' derives from them a starting point for a one-dimensional Gaussian mixture
#' with a common variance: one centre and one share of the observations per
#' cluster and a single standard deviation.
#'
#' The centres are the means of the final clusters and `proportion` their
#' shares of all observations. Each item is then assigned to the centre that
#' fits its observations best (least sum of squared deviations; ties go to the
#' lower cluster number), and `sd` is the root mean squared deviation of all
#' observations from their item's best centre. Zeros are ordinary values
#' here.
#'
#' @inheritParams lrclust
#' @param nClusters Number of clusters, a single whole number from 1 to the
#'   number of items.
#' @return A list with `mean` (the `nClusters` centres), `sd` (the common
#'   standard deviation), `proportion` (each cluster's share of the
#'   observations), `membership` (an integer vector: each item's best-fitting
#'   cluster, 1-based) and `size` (observations per cluster: integers, or
#'   doubles when a cluster holds more than 2^31 - 1 observations, as
#'   clusters of a sparse matrix can).
#' @examples
#' # Two groups of years: quiet and active sun.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE)
#' mix <- wardMixture(years, nClusters = 2)
#' mix$mean
#' mix$sd
#' table(mix$membership)
#'
#' # A vector of consecutive blocks: items {0, 2} and {10, 12}.
#' wardMixture(c(0, 2, 10, 12), perItem = 2, nClusters = 2)
#' @export
wardMixture <- function(x, perItem = NULL, nClusters) {
  if (missing(nClusters)) stop("'nClusters' is required", call. = FALSE)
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
  tryCatch(
    .Call("Korvanthel_Cpp_ward", items$values, items$dim, items$perItem,
          as.integer(nClusters), PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError("ward", items, nClusters)
  )
}
