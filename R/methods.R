#' Print and summarise a likelihood-ratio clustering
#'
#' `print()` shows the size of the problem, the criterion, the range of merge
#' heights and how many merges are inversions (lower than an earlier merge).
#' `summary()` adds the cluster sizes when the tree is cut into a few numbers
#' of clusters.
#'
#' @param x,object An object returned by [lrclust()].
#' @param k Numbers of clusters at which `summary()` cuts the tree.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.lrclust`, a list with `items`, `perItem`, `method`,
#'   `heightRange`, `inversions` and `sizes` (a list of cluster size tables,
#'   one per `k`).
#' @examples
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE)
#' tree <- lrclust(years[1:30, ])
#' print(tree)
#' summary(tree, k = c(2, 3))
#' @name lrclust-methods
NULL

# Merges lower than some earlier merge.
countInversions <- function(height) {
  if (length(height) < 2L) return(0L)
  earlierMax <- cummax(height)[-length(height)]
  sum(height[-1L] < earlierMax, na.rm = TRUE)
}

# "from a to b" over the finite heights.
heightSpan <- function(height) {
  if (!any(is.finite(height))) return("not finite")
  span <- range(height, finite = TRUE)
  sprintf("from %s to %s", format(span[1], digits = 4), format(span[2], digits = 4))
}

#' @rdname lrclust-methods
#' @export
print.lrclust <- function(x, ...) {
  items <- length(x$order)
  cat("Likelihood-ratio hierarchical clustering\n")
  cat(sprintf("  %d items of %d observations; criterion: %s\n", items, x$perItem, x$method))
  cat(sprintf("  merge heights %s; %d of %d merges are inversions\n", heightSpan(x$height),
              countInversions(x$height), length(x$height)))
  invisible(x)
}

#' @rdname lrclust-methods
#' @export
summary.lrclust <- function(object, k = c(2L, 3L, 5L), ...) {
  items <- length(object$order)
  k <- sort(unique(as.integer(k[k >= 1 & k <= items])))
  sizes <- lapply(k, function(kk) {
    counts <- tabulate(stats::cutree(object, k = kk), nbins = kk)
    names(counts) <- seq_len(kk)
    counts
  })
  names(sizes) <- k
  structure(
    list(items = items, perItem = object$perItem, method = object$method,
         heightRange = if (any(is.finite(object$height))) {
           range(object$height, finite = TRUE)
         } else {
           c(NA_real_, NA_real_)
         },
         inversions = countInversions(object$height), sizes = sizes),
    class = "summary.lrclust"
  )
}

#' @rdname lrclust-methods
#' @export
print.summary.lrclust <- function(x, ...) {
  cat("Likelihood-ratio hierarchical clustering\n")
  cat(sprintf("  %d items of %d observations; criterion: %s\n", x$items, x$perItem, x$method))
  cat(sprintf("  merge heights %s; %d inversions\n", heightSpan(x$heightRange),
              x$inversions))
  for (k in names(x$sizes)) {
    cat(sprintf("  cluster sizes at k = %s: %s\n", k, paste(x$sizes[[k]], collapse = " ")))
  }
  invisible(x)
}
