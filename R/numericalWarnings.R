# The warnings about numbers the criterion cannot trust: a standard
# deviation of 0, and variances lost to cancellation in the one-pass
# formula.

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
# whether the one-pass formula cancels. The one-pass estimate comes from the
# sums the clustering forms (itemSums()), whose error the bound above
# describes, so it lies far below the variances where the bound reaches
# varianceTolerance; only the items near there get the two-pass variance
# (squares of the deviations from the mean), and exactly 0 when their
# values are all equal.
itemMoments <- function(items, zerosApart) {
  sums <- itemSums(items)
  k <- as.double(if (zerosApart) sums$nonZero else sums$count)
  mean <- sums$sum / k
  var <- sums$sumOfSquares / k - mean^2
  near <- nearTolerance(k, mean, var)
  if (length(near)) {
    refine <- switch(items$layout, sparse = sparseTwoPass, delayed = delayedTwoPass,
                     denseTwoPass)
    var[near] <- refine(items, near, k, mean, zerosApart)
  }
  list(k = k, mean = mean, var = var)
}

# The two-pass variances of the dense items `near`, their values alone read
# again.
denseTwoPass <- function(items, near, k, mean, zerosApart) {
  perItem <- items$perItem
  at <- rep((near - 1) * perItem, each = perItem) + seq_len(perItem)
  values <- matrix(items$values[at], nrow = perItem)
  if (zerosApart) values[values == 0] <- NA
  deviation <- values - rep(mean[near], each = perItem)
  var <- colSums(deviation * deviation, na.rm = TRUE) / k[near]
  equal <- apply(values, 2, function(v) min(v, na.rm = TRUE) == max(v, na.rm = TRUE))
  var[equal] <- 0
  var
}

# Items of at least two values whose variance estimate puts the bound
# within a factor 2 of the tolerance or beyond.
nearTolerance <- function(k, mean, var) {
  which(k >= 2 & !(varianceErrorBound(k, mean, abs(var)) < varianceTolerance / 2))
}

# The same for the rows `near` of a sparse matrix (R/sparse.R:
# sparseSlots()): just their stored entries are read again.
sparseTwoPass <- function(items, near, k, mean, zerosApart) {
  slots <- items$values
  rows <- slots$Dim[1]
  columns <- slots$Dim[2]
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
  var <- as.vector((squares + (k[near] - stored) * mean[near]^2) / k[near])
  lowest <- tapply(value, group, min)
  highest <- tapply(value, group, max)
  # Zeros not stored are among the values unless zeros are apart.
  equal <- !is.na(lowest) & lowest == highest &
    (zerosApart | stored == columns | highest == 0)
  var[which(equal)] <- 0
  var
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
