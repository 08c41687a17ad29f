# Checks of the arguments lrclust(), wardMixture() and the functions beside
# them share; each error names the argument.

# One of the forms of the dissimilarities the native code returns.
checkDissForm <- function(diss) {
  forms <- c("none", "dist", "matrix")
  if (identical(diss, forms)) return("none")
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

# One of `choices` (the first when the argument was left at its default,
# all of them), as match.arg() takes it but with an error naming the
# argument.
checkChoice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      !(value %in% choices)) {
    given <- if (is.character(value) && length(value) == 1L && !is.na(value)) {
      sprintf(", not \"%s\"", value)
    } else ""
    stop(sprintf("'%s' must be one of %s%s", name, quotedList(choices, "or"), given),
         call. = FALSE)
  }
  value
}

# "a", "b" or "c".
quotedList <- function(values, last) {
  quoted <- sprintf("\"%s\"", values)
  if (length(quoted) < 2L) return(quoted)
  paste(paste(quoted[-length(quoted)], collapse = ", "), last, quoted[length(quoted)])
}

# TRUE or FALSE, nothing else.
checkFlag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("'%s' must be a single TRUE or FALSE", name), call. = FALSE)
  }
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
