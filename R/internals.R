# Helpers shared by lrclust() and wardMixture(): argument checks, the layout
# of the data as the native code reads it, and the codes both sides agree on.

# The names by which the native glue (src/exports.cpp: criterionNamed() and
# leafOrderNamed()) knows the criterion and the leaf order.
criterionName <- function(zi) if (zi) "zero-inflated" else "gaussian"
leafOrderName <- function(reorder) if (reorder) "reordered" else "merges"

# TRUE or FALSE, nothing else.
checkFlag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("'%s' must be a single TRUE or FALSE", name), call. = FALSE)
  }
}

# Lays the user's data out as the native code reads it: a double vector of
# dim consecutive blocks of perItem values (layout "dense"), or the slots of
# a sparse matrix whose rows are the items (layout "sparse", R/sparse.R),
# plus the item labels. fits(dim, perItem, layout) is called as soon as the
# dimensions are known, before anything is converted, copied or scanned, so
# that a clustering that cannot fit (see fitsInMemory()) fails at once.
itemBlocks <- function(x, perItem, fits) {
  if (!is.null(perItem)) {
    if (!is.numeric(perItem) || length(perItem) != 1L || is.na(perItem) ||
        perItem != round(perItem) || perItem < 1) {
      stop("'perItem' must be a single whole number of at least 1", call. = FALSE)
    }
  }
  if (isS4(x)) return(matrixPackageItems(x, perItem, fits))
  labels <- NULL
  if (is.data.frame(x) || is.matrix(x)) {
    if (is.data.frame(x)) {
      numeric <- vapply(x, function(col) is.numeric(col) || is.logical(col), logical(1))
      if (!all(numeric)) stop("'x' must have numeric columns only", call. = FALSE)
    } else if (!(is.numeric(x) || is.logical(x))) {
      stop(notNumeric(x), call. = FALSE)
    }
    checkColumns(ncol(x), perItem)
    perItem <- ncol(x)
    dim <- nrow(x)
    fits(dim, perItem, "dense")
    if (is.data.frame(x)) x <- as.matrix(x)
    checkFinite(x)
    checkSize(dim, perItem)
    labels <- rownames(x)
    values <- as.vector(t(x))
  } else {
    if (!(is.numeric(x) || is.logical(x)) || length(dim(x)) > 1L) {
      stop(notNumeric(x), call. = FALSE)
    }
    if (is.null(perItem)) stop("'perItem' is required when 'x' is a vector", call. = FALSE)
    if (length(x) %% perItem != 0) {
      stop(sprintf("length(x) (%.0f) must be a multiple of 'perItem' (%.0f)",
                   as.numeric(length(x)), perItem), call. = FALSE)
    }
    dim <- length(x) / perItem
    fits(dim, perItem, "dense")
    checkFinite(x)
    checkSize(dim, perItem)
    values <- as.vector(x)
  }
  storage.mode(values) <- "double"
  list(values = values, dim = as.integer(dim), perItem = as.integer(perItem), labels = labels,
       layout = "dense")
}

notNumeric <- function(x) {
  sprintf("'x' must be a numeric matrix, data frame or vector, or a sparse matrix, not %s",
          classDescription(x))
}

classDescription <- function(x) {
  sprintf("an object of class \"%s\"", paste(class(x), collapse = "\", \""))
}

checkFinite <- function(values) {
  if (!length(values)) return(invisible())
  # min() and max() scan without allocating anything; any NA, NaN or
  # infinity makes one of them non-finite.
  bounds <- c(min(values), max(values))
  if (!all(is.finite(bounds))) {
    stop("'x' must not contain NA, NaN or infinite values", call. = FALSE)
  }
  # Variances need squares: beyond this magnitude they overflow and every
  # distance of the item would be NaN.
  if (max(abs(bounds)) > 1e154) {
    stop("'x' must not contain values of magnitude above 1e154, whose squares overflow",
         call. = FALSE)
  }
}

checkItemCount <- function(dim) {
  if (dim < 2) stop(sprintf("'x' must hold at least 2 items, not %.0f", dim), call. = FALSE)
}

# A data vector is limited to 2^31 - 1 values in all.
checkSize <- function(dim, perItem) {
  checkItemCount(dim)
  if (as.numeric(dim) * perItem > .Machine$integer.max) {
    stop(sprintf("'x' has %.0f items of %.0f values: more than %d values in all",
                 dim, perItem, .Machine$integer.max), call. = FALSE)
  }
}

checkColumns <- function(columns, perItem) {
  if (!is.null(perItem) && perItem != columns) {
    stop(sprintf("'perItem' (%.0f) must equal ncol(x) (%d) for a matrix or data frame",
                 perItem, columns), call. = FALSE)
  }
  if (columns < 1) stop("'x' must have at least one column", call. = FALSE)
}

# The fits() of itemBlocks() for a clustering ("lrclust") or a Ward mixture
# ("ward"): stops with the package's message when the items need more memory
# than the process can obtain.
fitsInMemory <- function(what, nClusters = 1L) {
  function(dim, perItem, layout) {
    bytes <- memoryFigures(what, dim, perItem, layout, nClusters)
    if (bytes[1] > bytes[2]) stop(memoryMessage(dim, bytes), call. = FALSE)
  }
}

# Condition handler: a failure for lack of memory becomes the same message.
memoryError <- function(what, items, nClusters = 1L) {
  function(e) {
    bytes <- memoryFigures(what, items$dim, items$perItem, items$layout, nClusters)
    stop(memoryMessage(items$dim, bytes), call. = FALSE)
  }
}

# c(needed, obtainable) in bytes, asked of the native memory check, so that
# the figures quoted are those it compares.
memoryFigures <- function(what, dim, perItem, layout, nClusters) {
  .Call("Korvanthel_memory", what, as.double(dim), as.double(perItem), as.integer(nClusters),
        layout, PACKAGE = "Korvanthel")
}

memoryMessage <- function(dim, bytes) {
  sprintf(paste("clustering %.0f items needs about %s of memory, more than this machine can",
                "give (%s available)"),
          as.numeric(dim), formatBytes(bytes[1]), formatBytes(bytes[2]))
}

formatBytes <- function(bytes) {
  if (!(bytes > 0)) return("0 bytes")
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(max(floor(log(bytes, 1024)), 0), length(units) - 1)
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}
