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
#' the working table); a call that cannot fit fails at once with an error
#' that says how much it needs.
#'
#' The criterion is not monotone: a merge can happen at a lower height than
#' an earlier one (an inversion). Such trees plot and cut by number of
#' clusters (`cutree(tree, k = )`) as usual, but `cutree(tree, h = )` refuses
#' them with R's own message.
#'
#' @param x A numeric matrix or data frame with one row per item and the
#'   item's observations in its columns, a sparse matrix of class
#'   `dgCMatrix` laid out the same way, or a numeric vector of consecutive
#'   blocks of `perItem` values. Logical and integer values are used as
#'   doubles. Values must be finite and at most 1e154 in magnitude (their
#'   squares enter the variances).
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
  items <- itemBlocks(x, perItem)
  entry <- if (progress) "Korvanthel_Cpp_hclust_progress" else "Korvanthel_Cpp_hclust"
  # Called here rather than through a wrapper function, so that no promise
  # keeps a second reference to the result and "diss" gets its dimnames in
  # place instead of being copied.
  res <- tryCatch(
    .Call(entry, items$values, items$dim, items$perItem, zi, reorder, PACKAGE = "Korvanthel"),
    "std::bad_alloc" = memoryError(items$dim, items$perItem)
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

# TRUE or FALSE, nothing else.
checkFlag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("'%s' must be a single TRUE or FALSE", name), call. = FALSE)
  }
}

# Lays the user's data out as the native code reads it: a double vector of
# dim consecutive blocks of perItem values, plus the item labels.
itemBlocks <- function(x, perItem) {
  if (!is.null(perItem)) {
    if (!is.numeric(perItem) || length(perItem) != 1L || is.na(perItem) ||
        perItem != round(perItem) || perItem < 1) {
      stop("'perItem' must be a single whole number of at least 1", call. = FALSE)
    }
  }
  labels <- NULL
  if (inherits(x, "dgCMatrix")) {
    # Slots rather than dim() and rownames(): they work without the Matrix
    # package attached.
    checkColumns(x@Dim[2], perItem)
    perItem <- x@Dim[2]
    checkFinite(x@x)
    checkSize(x@Dim[1], perItem)
    values <- sparseItemValues(x)
    labels <- x@Dimnames[[1]]
  } else if (is.data.frame(x) || is.matrix(x)) {
    if (is.data.frame(x)) {
      numeric <- vapply(x, function(col) is.numeric(col) || is.logical(col), logical(1))
      if (!all(numeric)) stop("'x' must have numeric columns only", call. = FALSE)
      x <- as.matrix(x)
    }
    if (!(is.numeric(x) || is.logical(x))) {
      stop("'x' must be a numeric matrix, data frame or vector", call. = FALSE)
    }
    checkColumns(ncol(x), perItem)
    perItem <- ncol(x)
    labels <- rownames(x)
    values <- as.vector(t(x))
  } else {
    if (!(is.numeric(x) || is.logical(x)) || length(dim(x)) > 1L) {
      stop("'x' must be a numeric matrix, data frame or vector", call. = FALSE)
    }
    if (is.null(perItem)) stop("'perItem' is required when 'x' is a vector", call. = FALSE)
    if (length(x) %% perItem != 0) {
      stop(sprintf("length(x) (%.0f) must be a multiple of 'perItem' (%.0f)",
                   as.numeric(length(x)), perItem), call. = FALSE)
    }
    values <- as.vector(x)
  }
  storage.mode(values) <- "double"
  checkFinite(values)
  dim <- length(values) / perItem
  checkSize(dim, perItem)
  list(values = values, dim = as.integer(dim), perItem = as.integer(perItem), labels = labels)
}

checkFinite <- function(values) {
  if (anyNA(values) || any(is.infinite(values))) {
    stop("'x' must not contain NA, NaN or infinite values", call. = FALSE)
  }
  # Variances need squares: beyond this magnitude they overflow and every
  # distance of the item would be NaN.
  if (length(values) && max(abs(range(values))) > 1e154) {
    stop("'x' must not contain values of magnitude above 1e154, whose squares overflow",
         call. = FALSE)
  }
}

checkSize <- function(dim, perItem) {
  if (dim < 2) stop(sprintf("'x' must hold at least 2 items, not %.0f", dim), call. = FALSE)
  if (as.numeric(dim) * perItem > .Machine$integer.max) {
    stop(sprintf("'x' has %.0f items of %.0f values: more than %d values in all",
                 dim, perItem, .Machine$integer.max), call. = FALSE)
  }
}

# Row-major values of a dgCMatrix, written straight from its non-zero
# entries: the result is the only dense object created.
sparseItemValues <- function(x) {
  rows <- x@Dim[1]
  cols <- x@Dim[2]
  values <- numeric(rows * cols)
  # Integer positions (rows * cols fits, it was checked): the temporaries
  # stay at a few bytes per non-zero entry.
  values[x@i * cols + rep.int(seq_len(cols), diff(x@p))] <- x@x
  values
}

checkColumns <- function(columns, perItem) {
  if (!is.null(perItem) && perItem != columns) {
    stop(sprintf("'perItem' (%.0f) must equal ncol(x) (%d) for a matrix or data frame",
                 perItem, columns), call. = FALSE)
  }
  if (columns < 1) stop("'x' must have at least one column", call. = FALSE)
}

# Condition handler: a failure for lack of memory becomes a message with the
# figures.
memoryError <- function(dim, perItem, bytes = neededBytes(dim, perItem)) {
  function(e) {
    stop(sprintf(
      "clustering %d items needs about %s of memory, more than this machine can give",
      dim, formatBytes(bytes)
    ), call. = FALSE)
  }
}

# The native code's peak: the n x n result, the triangular table, per-item
# arrays and a copy of the data.
neededBytes <- function(dim, perItem) {
  n <- as.numeric(dim)
  8 * n * n + 8 * n * (n - 1) / 2 + 208 * n + 8 * n * perItem
}

formatBytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(max(floor(log(bytes, 1024)), 0), length(units) - 1)
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}
