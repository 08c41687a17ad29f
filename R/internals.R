# Helpers shared by lrclust() and wardMixture(): argument checks, the layout
# of the data as the native code reads it, and the codes both sides agree on.

# The names by which the native glue (src/exports.cpp: criterionNamed() and
# leafOrderNamed()) knows the criterion and the leaf order.
criterionName <- function(zi) if (zi) "zero-inflated" else "gaussian"
leafOrderName <- function(reorder) if (reorder) "reordered" else "merges"

# NULL (the option "Korvanthel.threads", else every core the process may
# use) or a whole number of at least 1.
checkThreads <- function(threads) {
  if (is.null(threads)) threads <- getOption("Korvanthel.threads")
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .Machine$integer.max) {
    stop("'threads' must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(threads)
}

# One of the forms of the dissimilarities the native code returns.
checkDissForm <- function(diss) {
  forms <- c("matrix", "dist", "none")
  if (identical(diss, forms)) return("matrix")
  if (!is.character(diss) || length(diss) != 1L || !(diss %in% forms)) {
    stop("'diss' must be one of \"matrix\", \"dist\" or \"none\"", call. = FALSE)
  }
  diss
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
# figures. The bytes needed are those the native memory check compares with
# what the process can obtain, asked of it, so the two cannot disagree.
memoryError <- function(what, dim, perItem, nClusters = 1L) {
  function(e) {
    bytes <- .Call("Korvanthel_memory", what, dim, perItem, as.integer(nClusters),
                   PACKAGE = "Korvanthel")
    stop(sprintf(
      "clustering %d items needs about %s of memory, more than this machine can give",
      dim, formatBytes(bytes[1])
    ), call. = FALSE)
  }
}

formatBytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(max(floor(log(bytes, 1024)), 0), length(units) - 1)
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}
