#' Describe a hierarchical clustering
#'
#' Reports what a tree from [lrclust()] (or any [stats::hclust()] tree) is
#' made of: the number of items and of observations per item, the
#' criterion and resolution, the range of the merge heights, how many merges are
#' inversions (lower than some earlier merge) and the cluster sizes when the
#' tree is cut into a few numbers of clusters.
#'
#' Trees are plain `"hclust"` objects, so that every tool that takes
#' [stats::hclust()] trees takes them as they are; this function, rather
#' than a print method of a class of their own, tells what is particular to
#' them. The cuts are made by number of clusters, with [stats::cutree()]
#' and `k =`, which works on trees with inversions too.
#'
#' @param tree An object of class `"hclust"`, such as [lrclust()] returns. A
#'   tree whose merge table is not one in R's convention, whose heights are
#'   not finite and at least 0, whose order is not a permutation or whose
#'   labels or `perItem` do not fit is refused with an error naming the
#'   field at fault.
#' @param k Numbers of clusters to cut the tree into; those outside 1 to the
#'   number of items are dropped.
#' @param x A `"treeSummary"` object.
#' @param ... Ignored.
#' @return An object of class `"treeSummary"`: a list with `items` (the
#'   number of items), `perItem` (observations per item, `NA` for trees that
#'   do not record it), `method` (the criterion), `resolution` (the
#'   resolution the tree was built with, see [lrclust()]; `NA` for trees
#'   that do not record it), `heightRange` (the smallest
#'   and largest finite height, `NA` if none), `inversions` (the number of
#'   merges lower than an earlier one) and `sizes` (a named list, one integer
#'   vector of cluster sizes per number of clusters in `k`, clusters
#'   numbered as [stats::cutree()] numbers them). Its `print()` method shows
#'   them and returns the object invisibly.
#' @seealso [lrclust()]
#' @examples
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE)
#' tree <- lrclust(years)
#' treeSummary(tree, k = c(2, 4))
#' treeSummary(tree)$inversions
#'
#' # Any hclust tree.
#' treeSummary(hclust(dist(years)), k = 3)
#' @export
treeSummary <- function(tree, k = c(2L, 3L, 5L)) {
  checkTree(tree)
  if (!is.numeric(k) || anyNA(k) || any(k != round(k))) {
    stop("'k' must be whole numbers", call. = FALSE)
  }
  items <- length(tree$order)
  k <- sort(unique(as.integer(k[k >= 1 & k <= items])))
  sizes <- lapply(k, function(kk) tabulate(stats::cutree(tree, k = kk), nbins = kk))
  names(sizes) <- k
  finite <- any(is.finite(tree$height))
  structure(
    list(items = items,
         perItem = if (is.null(tree$perItem)) NA_integer_ else as.integer(tree$perItem),
         method = if (is.null(tree$method)) NA_character_ else tree$method,
         resolution = if (is.numeric(tree$resolution) && length(tree$resolution) == 1L) {
           as.double(tree$resolution)
         } else NA_real_,
         heightRange = if (finite) range(tree$height, finite = TRUE) else c(NA_real_, NA_real_),
         inversions = countInversions(tree$height),
         sizes = sizes),
    class = "treeSummary"
  )
}

#' @rdname treeSummary
#' @export
print.treeSummary <- function(x, ...) {
  cat("Hierarchical clustering of", x$items, "items")
  if (!is.na(x$perItem)) cat(" of", x$perItem, "observations")
  cat("\n")
  if (!is.na(x$method)) cat("  criterion:", x$method, "\n")
  if (!is.null(x$resolution) && !is.na(x$resolution)) {
    cat(sprintf("  resolution: %s%s\n", format(x$resolution),
                if (x$resolution == 0) " (values taken as exact)" else {
                  sprintf(" (rounding variance %s added)", format(x$resolution^2 / 12, digits = 4))
                }))
  }
  span <- if (anyNA(x$heightRange)) "not finite" else {
    paste("from", format(x$heightRange[1], digits = 4), "to", format(x$heightRange[2], digits = 4))
  }
  cat(sprintf("  merge heights %s; %d of %d merges are inversions\n", span, x$inversions,
              max(x$items - 1L, 0L)))
  for (k in names(x$sizes)) {
    cat(sprintf("  cluster sizes at k = %s: %s\n", k, paste(x$sizes[[k]], collapse = " ")))
  }
  invisible(x)
}

# Merges lower than some earlier merge.
countInversions <- function(height) {
  if (length(height) < 2L) return(0L)
  earlierMax <- cummax(height)[-length(height)]
  sum(height[-1L] < earlierMax, na.rm = TRUE)
}
