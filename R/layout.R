# The layout of the user's data as the native code reads it.

# Lays the user's data out as the native code reads it: a double vector of
# dim consecutive blocks of perItem values (layout "dense"), the slots of
# a sparse matrix whose rows are the items (layout "sparse", R/sparse.R), or
# the sums of the rows of a DelayedArray matrix, read a block at a time
# (layout "delayed", R/delayed.R), plus the item labels. fits(dim, perItem, layout) is called as soon as the
# dimensions are known, before anything is converted, copied or scanned, so
# that a clustering that cannot fit (see fitsInMemory()) fails at once.
itemBlocks <- function(x, perItem, fits) {
  # A "dist" object is a vector of numbers, which would otherwise be taken
  # as blocks of values, or refused for want of perItem.
  if (inherits(x, "dist")) stop(dissimilaritiesGiven(x), call. = FALSE)
  if (!is.null(perItem)) {
    if (!is.numeric(perItem) || length(perItem) != 1L || is.na(perItem) ||
        perItem != round(perItem) || perItem < 1) {
      stop("'perItem' must be a single whole number of at least 1", call. = FALSE)
    }
  }
  if (isS4(x) && inherits(x, "DelayedArray")) return(delayedItems(x, perItem, fits))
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
    bounds <- valueBounds(x)
    checkFinite(bounds)
    checkSize(dim, perItem)
    checkMagnitude(bounds, as.numeric(dim) * perItem)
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
    bounds <- valueBounds(x)
    checkFinite(bounds)
    checkSize(dim, perItem)
    checkMagnitude(bounds, as.numeric(dim) * perItem)
    values <- as.vector(x)
  }
  storage.mode(values) <- "double"
  list(values = values, dim = as.integer(dim), perItem = as.integer(perItem), labels = labels,
       layout = "dense")
}

# The refusal of dissimilarities, which say nothing of the values the
# criterion compares.
dissimilaritiesGiven <- function(x) {
  size <- attr(x, "Size")
  sprintf(paste0("'x' is a \"dist\" object (dissimilarities%s), but the clustering works on ",
                 "the data, not on dissimilarities: its likelihood ratio is computed from each ",
                 "item's values. Give the matrix the dissimilarities were computed from, one row ",
                 "per item and its values in the columns"),
          if (is.numeric(size) && length(size) == 1L) sprintf(" between %.0f items", size) else "")
}

notNumeric <- function(x) {
  sprintf("'x' must be a numeric matrix, data frame or vector, or a sparse matrix, not %s",
          classDescription(x))
}

classDescription <- function(x) {
  sprintf("an object of class \"%s\"", paste(class(x), collapse = "\", \""))
}

# c(smallest, largest) of the values (numeric, integer or logical), both
# NaN when any is NA, NaN or infinite: one native pass that an interrupt
# stops, where min() and max() would take two that it cannot.
valueBounds <- function(values) {
  # No values: nothing to refuse.
  if (!length(values)) return(c(0, 0))
  .Call("Korvanthel_valueBounds", values, PACKAGE = "Korvanthel")
}
