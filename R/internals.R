# Helpers shared by lrclust() and wardMixture(): argument checks, the layout
# of the data as the native code reads it, and the codes both sides agree on.

# The names by which the native glue (src/r/exports.cpp: criterionNamed() and
# leafOrderNamed()) knows the criterion and the leaf order.
criterionName <- function(zi) if (zi) "zero-inflated" else "gaussian"
leafOrderName <- function(reorder) if (reorder) "reordered" else "merges"

# NULL or a whole number of at least 1. The native code's thread policy
# (src/core/threadPolicy.h) decides the count from it, from the option
# "Korvanthel.threads" for NULL, and from what the process may use.
checkThreads <- function(threads) {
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

# The grid width of rounded values: a single finite number, 0 or more.
checkResolution <- function(resolution) {
  if (!is.numeric(resolution) || length(resolution) != 1L || !is.finite(resolution) ||
      resolution < 0) {
    stop("'resolution' must be a single finite number of at least 0 (1 for counts)",
         call. = FALSE)
  }
}

# Warns once when the criterion had to stand in for the standard deviation
# of some items (non-zero values all equal) and no resolution was given.
warnSigmaGuard <- function(items, zi) {
  if (is.null(items) || !(items > 0) || isFALSE(getOption("Korvanthel.sigmaGuard"))) {
    return(invisible())
  }
  values <- if (zi) "non-zero values" else "values"
  message <- sprintf(paste0(
    "lrclust: %d item%s ha%s %s all equal (a standard deviation of 0), which the criterion ",
    "caps at log(sd) = -40, so that such items stand apart; for counts give resolution = 1 ",
    "(see ?lrclust, 'Counts and other rounded values')"),
    as.integer(items), if (items > 1) "s" else "", if (items > 1) "ve" else "s", values)
  warning(structure(class = c("sigmaGuard", "warning", "condition"),
                    list(message = message, call = NULL, items = as.integer(items))))
}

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

checkFinite <- function(bounds) {
  if (!all(is.finite(bounds))) {
    stop("'x' must not contain NA, NaN or infinite values", call. = FALSE)
  }
}

# The largest magnitude M of the values for which no sum the engines form
# can overflow: the sums of squares of a cluster, the pooled ones included,
# stay below nValues * M^2, and the Ward mixture's squared deviations from
# its centres below 4 * nValues * M^2.
magnitudeBound <- function(nValues) sqrt(.Machine$double.xmax / (4 * nValues))

checkMagnitude <- function(bounds, nValues) {
  bound <- magnitudeBound(nValues)
  largest <- max(abs(bounds))
  if (largest >= bound) {
    stop(sprintf(paste0(
      "'x' must not contain values of magnitude %.3g or more: with %.0f values in all, ",
      "sums of squares could overflow (the bound is sqrt(.Machine$double.xmax / (4 * %.0f)))"),
      bound, nValues, nValues), call. = FALSE)
  }
}

# The one-pass variance E[x^2] - mean^2 of k values is off by at most
# (3k + 3) u (mean^2 + var) with u = .Machine$double.eps / 2 (the sums of k
# values and of their squares, two divisions, a square and the difference).
# Relative to the variance that is the bound below; an item is flagged when
# it exceeds varianceTolerance.
varianceTolerance <- 1e-3
varianceErrorBound <- function(k, mean, var) {
  (3 * k + 3) * (.Machine$double.eps / 2) * (1 + mean^2 / var)
}

# Per item: the count k of the values a variance covers (the non-zero ones
# when zerosApart), their mean, and their variance accurate enough to tell
# whether the one-pass formula cancels. The sums R forms (in extended
# precision where the platform has it) leave the one-pass estimate with an
# error near k eps mean^2 at most, far below the variances where the bound
# reaches varianceTolerance; only the items near there get the two-pass
# variance (squares of the deviations from the mean), and exactly 0 when
# their values are all equal. Dense values are taken in blocks of whole
# items, so that the temporaries stay small.
itemMoments <- function(items, zerosApart) {
  if (items$layout == "sparse") return(sparseItemMoments(items$values, zerosApart))
  perItem <- items$perItem
  k <- mean <- var <- numeric(items$dim)
  blockItems <- max(1L, 2^16 %/% perItem)
  for (first in seq.int(1L, items$dim, by = blockItems)) {
    index <- first:min(items$dim, first + blockItems - 1L)
    block <- matrix(items$values[(first - 1) * perItem + seq_len(length(index) * perItem)],
                    nrow = perItem)
    kBlock <- if (zerosApart) perItem - colSums(block == 0) else rep(perItem, length(index))
    meanBlock <- colSums(block) / kBlock
    varBlock <- colSums(block * block) / kBlock - meanBlock^2
    near <- nearTolerance(kBlock, meanBlock, varBlock)
    if (length(near)) {
      values <- block[, near, drop = FALSE]
      if (zerosApart) values[values == 0] <- NA
      deviation <- values - rep(meanBlock[near], each = perItem)
      varBlock[near] <- colSums(deviation * deviation, na.rm = TRUE) / kBlock[near]
      equal <- apply(values, 2, function(v) min(v, na.rm = TRUE) == max(v, na.rm = TRUE))
      varBlock[near[equal]] <- 0
    }
    k[index] <- kBlock
    mean[index] <- meanBlock
    var[index] <- varBlock
  }
  list(k = k, mean = mean, var = var)
}

# Items of at least two values whose variance estimate puts the bound
# within a factor 2 of the tolerance or beyond.
nearTolerance <- function(k, mean, var) {
  which(k >= 2 & !(varianceErrorBound(k, mean, abs(var)) < varianceTolerance / 2))
}

# The moments from the slots of a sparse matrix (R/sparse.R: sparseSlots()),
# whose rows are the items. The estimates come from the native per-row sums,
# which need memory for the rows only; just the entries of the few rows near
# the tolerance are then read again, for their two-pass variance.
sparseItemMoments <- function(slots, zerosApart) {
  rows <- slots$Dim[1]
  columns <- slots$Dim[2]
  sums <- .Call("Korvanthel_sparseSums", slots, PACKAGE = "Korvanthel")
  k <- as.double(if (zerosApart) sums$nonZero else sums$count)
  mean <- sums$sum / k
  var <- sums$sumOfSquares / k - mean^2
  near <- nearTolerance(k, mean, var)
  if (!length(near)) return(list(k = k, mean = mean, var = var))
  if (slots$layout == "columns") {
    # One native pass that an interrupt can stop, not %in% over every index.
    at <- .Call("Korvanthel_entriesInRows", slots, as.integer(near), PACKAGE = "Korvanthel")
    row <- slots$index[at] + 1L
  } else {
    at <- unlist(lapply(near, function(r) seq_len(slots$p[r + 1] - slots$p[r]) + slots$p[r]))
    row <- rep.int(near, slots$p[near + 1] - slots$p[near])
  }
  value <- if (is.null(slots$x)) rep(1, length(at)) else as.double(slots$x[at])
  if (zerosApart) {
    keep <- value != 0
    row <- row[keep]
    value <- value[keep]
  }
  stored <- tabulate(row, nbins = rows)[near]
  deviation <- value - mean[row]
  group <- factor(row, levels = near)
  squares <- tapply(deviation * deviation, group, sum)
  squares[is.na(squares)] <- 0
  # Zeros left out of the stored values count in the variance when zeros
  # are ordinary values.
  var[near] <- (squares + (k[near] - stored) * mean[near]^2) / k[near]
  lowest <- tapply(value, group, min)
  highest <- tapply(value, group, max)
  # Zeros not stored are among the values unless zeros are apart.
  equal <- !is.na(lowest) & lowest == highest &
    (zerosApart | stored == columns | highest == 0)
  var[near[which(equal)]] <- 0
  list(k = k, mean = mean, var = var)
}

# Warns, naming a few, about the items whose one-pass variance can be off by
# more than varianceTolerance. Items of equal values have no variance to
# lose.
warnCancellation <- function(items, zerosApart, caller) {
  moments <- itemMoments(items, zerosApart)
  k <- moments$k
  mean <- moments$mean
  var <- moments$var
  flagged <- which(k >= 2 & var > 0 & varianceErrorBound(k, mean, var) > varianceTolerance)
  if (!length(flagged)) return(invisible(flagged))
  names <- if (is.null(items$labels)) paste("item", flagged) else items$labels[flagged]
  shown <- paste(utils::head(names, 3), collapse = ", ")
  if (length(flagged) > 3) shown <- paste0(shown, ", ...")
  values <- if (zerosApart) "non-zero values" else "values"
  message <- sprintf(paste0(
    "%s: the variance of the %s of %d item%s (%s) is so small beside their squared mean ",
    "that the one-pass formula may get it wrong by more than %g %%; ",
    "removing a common offset from the data avoids this (see ?lrclust, 'Numerical limits')"),
    caller, values, length(flagged), if (length(flagged) > 1) "s" else "", shown,
    100 * varianceTolerance)
  warning(structure(class = c("varianceCancellation", "warning", "condition"),
                    list(message = message, call = NULL, items = flagged)))
  invisible(flagged)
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
# what: "lrclust" (or "lrclust:<form of diss>") or "ward"; threads as
# checkThreads() gives it.
fitsInMemory <- function(what, nClusters = 1L, threads = NULL) {
  function(dim, perItem, layout) {
    bytes <- memoryFigures(what, dim, perItem, layout, nClusters, threads)
    if (bytes[1] > bytes[2]) stop(memoryMessage(dim, bytes), call. = FALSE)
  }
}

# Condition handler: a failure for lack of memory becomes the same message,
# or, when the probe still sees room for the whole clustering (memory taken
# by others meanwhile, a limit it cannot see), one that does not claim the
# clustering needs more than is available.
memoryError <- function(what, items, nClusters = 1L, threads = NULL) {
  function(e) {
    bytes <- memoryFigures(what, items$dim, items$perItem, items$layout, nClusters, threads)
    if (bytes[1] > bytes[2]) stop(memoryMessage(items$dim, bytes), call. = FALSE)
    stop(sprintf(paste("clustering %.0f items ran out of memory: the system refused an",
                       "allocation, although the clustering needs about %s and more seemed",
                       "free; other programs may have taken it, or a limit applies that",
                       "the check cannot see"),
                 as.numeric(items$dim), formatBytes(bytes[1])), call. = FALSE)
  }
}

# c(needed, obtainable) in bytes, asked of the native memory check, so that
# the figures quoted are those it compares.
memoryFigures <- function(what, dim, perItem, layout, nClusters, threads = NULL) {
  .Call("Korvanthel_memory", what, as.double(dim), as.double(perItem), as.integer(nClusters),
        layout, threads, PACKAGE = "Korvanthel")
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
