# The methods of lrcut()'s result: print(), summary(), plot() and
# as.integer().

# The best numbers of groups after the chosen one, by criterion.
runnersUp <- function(criterion, count) {
  order <- order(criterion, seq_along(criterion))
  utils::head(order, count)
}

#' @rdname lrcut
#' @param ... Ignored, or for `plot()` further graphical parameters.
#' @export
print.lrcut <- function(x, ...) {
  criterion <- attr(x, "criterion")
  k <- attr(x, "nClusters")
  best <- runnersUp(criterion, 2L)
  fitted <- attr(x, "fitted")
  offCut <- attr(x, "offCut")
  calibration <- attr(x, "calibration")
  cat(sprintf("lrcut: %d group%s of %d items", k, if (k > 1) "s" else "", length(x)))
  if (length(best) > 1L) {
    cat(sprintf("; next best %d groups, %.1f nats longer\n", best[2],
                criterion[best[2]] - criterion[best[1]]))
  } else {
    cat(" (the only number considered)\n")
  }
  sizes <- tabulate(as.integer(x), nbins = max(1L, max(as.integer(x))))
  shown <- utils::head(sizes, 20L)
  cat("group sizes:", paste(shown, collapse = " "),
      if (length(sizes) > 20L) sprintf("... (%d more)", length(sizes) - 20L), "\n")
  if (!is.null(calibration) && calibration$factor != 1) {
    cat(sprintf(paste("heights divided by %.2f for values that are not Gaussian",
                      "(skewness %.2f, kurtosis %.2f)\n"),
                calibration$factor, calibration$skewness, calibration$kurtosis))
  }
  if (!is.null(fitted) && !all(fitted)) {
    cat(sprintf("%d item%s too sparse to fit took no part in the choice\n", sum(!fitted),
                if (sum(!fitted) > 1) "s" else ""))
  }
  if (length(offCut)) {
    one <- length(offCut) == 1L
    who <- if (one && sum(!fitted) == 1L) "It" else sprintf("%d of them", length(offCut))
    cat(sprintf(paste("%s joined the tree above the cut and %s put in the closest",
                      "group: for %s the groups are not a cut (attr(, \"offCut\"))\n"),
                who, if (one) "was" else "were", if (one) "it" else "them"))
  }
  invisible(x)
}

#' @rdname lrcut
#' @param object An object returned by `lrcut()`.
#' @export
summary.lrcut <- function(object, ...) {
  groups <- as.integer(object)
  k <- max(1L, max(groups))
  fitted <- attr(object, "fitted")
  if (is.null(fitted)) fitted <- rep(TRUE, length(groups))
  offCut <- seq_along(groups) %in% attr(object, "offCut")
  table <- data.frame(group = seq_len(k), items = tabulate(groups, nbins = k),
                      fitted = tabulate(groups[fitted], nbins = k),
                      offCut = tabulate(groups[offCut], nbins = k))
  criterion <- attr(object, "criterion")
  best <- runnersUp(criterion, 5L)
  structure(list(nClusters = attr(object, "nClusters"), groups = table,
                 best = data.frame(k = best, criterion = unname(criterion[best]),
                                   behind = unname(criterion[best] - criterion[best[1]])),
                 calibration = attr(object, "calibration")),
            class = "summary.lrcut")
}

#' @rdname lrcut
#' @export
print.summary.lrcut <- function(x, ...) {
  cat(sprintf("lrcut: %d group%s\n", x$nClusters, if (x$nClusters > 1) "s" else ""))
  print(utils::head(x$groups, 20L), row.names = FALSE)
  if (nrow(x$groups) > 20L) cat(sprintf("... %d more groups\n", nrow(x$groups) - 20L))
  cat("best numbers of groups (description length minus that of a single group, in nats):\n")
  print(x$best, row.names = FALSE, digits = 6)
  cal <- x$calibration
  if (!is.null(cal) && cal$values > 0) {
    cat(sprintf("within-item shape: skewness %.2f, kurtosis %.2f (%.0f values); heights / %.2f\n",
                cal$skewness, cal$kurtosis, cal$values, cal$factor))
  }
  invisible(x)
}

#' @rdname lrcut
#' @param y Ignored.
#' @export
plot.lrcut <- function(x, y, maxClusters = NULL, ...) {
  criterion <- attr(x, "criterion")
  k <- attr(x, "nClusters")
  if (is.null(maxClusters)) maxClusters <- min(length(criterion), max(30L, 3L * k))
  shown <- seq_len(min(length(criterion), maxClusters))
  graphics::plot(shown, criterion[shown], type = "b", pch = 20, xlab = "number of groups k",
                 ylab = "DL(k) - DL(1), nats", ...)
  graphics::abline(v = k, lty = 2, col = "red")
  graphics::points(k, criterion[k], pch = 19, cex = 1.6, col = "red")
  graphics::mtext(sprintf("chosen: k = %d", k), side = 3, line = 0.2, col = "red")
  invisible(x)
}

#' @rdname lrcut
#' @export
as.integer.lrcut <- function(x, ...) as.vector(unclass(x), "integer")
