# The methods of lrboot()'s result: print(), summary() and plot().

# Bands of support for print().
supportBands <- function(support) {
  bands <- cut(support, c(-Inf, 0.5, 0.75, 0.9, 0.95, Inf), right = FALSE,
               labels = c("<50%", "50-75%", "75-90%", "90-95%", ">=95%"))
  table(bands, dnn = NULL)
}

#' @rdname lrboot
#' @param ... Ignored, or for `plot()` further arguments to [plot()] for the
#'   tree.
#' @export
print.lrboot <- function(x, ...) {
  n <- length(x$support) + 1L
  k <- nrow(x$groups)
  cat(sprintf("lrboot: %d replicate%s of %d items (value positions drawn with replacement)\n",
              x$replicates, if (x$replicates > 1) "s" else "", n))
  cat(sprintf("support of the %d branches (share of replicates with the same items):\n",
              n - 1L))
  print(supportBands(x$support))
  cat(sprintf("%d group%s (jaccard: mean best Jaccard similarity in the replicates at %d groups;",
              k, if (k > 1) "s" else "", k),
      "support: of the group's branch):\n")
  print(utils::head(x$groups[c("group", "items", "jaccard", "support")], 20L),
        row.names = FALSE, digits = 3)
  if (k > 20L) cat(sprintf("... %d more groups\n", k - 20L))
  invisible(x)
}

#' @rdname lrboot
#' @param object An object returned by `lrboot()`.
#' @param top The number of the last merges of the tree whose support
#'   `summary()` lists.
#' @export
summary.lrboot <- function(object, top = 10L, ...) {
  if (!is.numeric(top) || length(top) != 1L || !is.finite(top) || top < 0) {
    stop("'top' must be a single number of at least 0", call. = FALSE)
  }
  j <- object$jaccard
  groups <- object$groups
  groups$lowest <- apply(j, 2, min)
  groups$median <- apply(j, 2, stats::median)
  groups$dissolved <- colMeans(j < 0.5)
  steps <- length(object$support)
  last <- rev(seq_len(steps))[seq_len(min(steps, top))]
  sizes <- rowSums(childSizes(object$tree$merge))
  structure(list(replicates = object$replicates, groups = groups,
                 branches = data.frame(merge = last, items = sizes[last],
                                       height = object$tree$height[last],
                                       support = object$support[last]),
                 bands = supportBands(object$support)),
            class = "summary.lrboot")
}

#' @rdname lrboot
#' @export
print.summary.lrboot <- function(x, ...) {
  cat(sprintf("lrboot: %d replicates\n", x$replicates))
  cat("groups: Jaccard similarity to the best match in each replicate (mean, lowest, median),",
      "share of replicates in which it is below 0.5 (dissolved), support of its branch:\n")
  print(utils::head(x$groups[c("group", "items", "jaccard", "lowest", "median", "dissolved",
                               "support")], 20L), row.names = FALSE, digits = 3)
  if (nrow(x$groups) > 20L) cat(sprintf("... %d more groups\n", nrow(x$groups) - 20L))
  if (nrow(x$branches)) {
    cat("the last merges of the tree (the highest branches):\n")
    print(x$branches, row.names = FALSE, digits = 4)
  }
  cat("support of all branches:\n")
  print(x$bands)
  invisible(x)
}

#' @rdname lrboot
#' @param y Ignored.
#' @param scale How the heights are drawn: one of the scales of
#'   [rescaleHeights()] (by default `"sqrt"`, so that the support of low
#'   branches can be read), or `NULL` for the losses of log-likelihood
#'   themselves.
#' @param branches How many of the last merges of the tree `plot()` writes
#'   the support at (as a percentage): by default every merge for trees of
#'   up to 60 items, the last 40 otherwise.
#' @param labels The leaf labels to draw, as for [plot()] of an `hclust`
#'   object; by default the tree's labels for up to 60 items, none otherwise.
#' @export
plot.lrboot <- function(x, y, scale = "sqrt", branches = NULL, labels = NULL, ...) {
  tree <- x$tree
  n <- length(x$support) + 1L
  steps <- n - 1L
  if (is.null(branches)) branches <- if (n <= 60L) steps else 40L
  if (!is.numeric(branches) || length(branches) != 1L || !is.finite(branches) ||
      branches < 0) {
    stop("'branches' must be a single number of at least 0", call. = FALSE)
  }
  drawn <- if (is.null(scale)) tree else rescaleHeights(tree, scale)
  if (is.null(labels)) labels <- if (n <= 60L && !is.null(tree$labels)) tree$labels else FALSE
  graphics::plot(drawn, labels = labels, hang = -1, xlab = "", sub = "",
                 ylab = if (is.null(scale)) "loss of log-likelihood" else {
                   sprintf("loss of log-likelihood (%s)", scale)
                 }, main = "", ...)
  graphics::title(main = sprintf("support in %% of %d replicates", x$replicates),
                  line = 2.2)
  # plot.hclust lays leaf order[i] at x = i and every merge midway between
  # the merges or leaves it joins.
  leafX <- match(seq_len(n), tree$order)
  mergeX <- numeric(steps)
  nodeX <- function(entry) if (entry < 0) leafX[-entry] else mergeX[entry]
  for (s in seq_len(steps)) {
    mergeX[s] <- (nodeX(tree$merge[s, 1]) + nodeX(tree$merge[s, 2])) / 2
  }
  height <- drawn$height
  usr <- graphics::par("usr")
  rise <- 0.012 * (usr[4] - usr[3])
  k <- nrow(x$groups)
  # Okabe and Ito's colours but their black, for up to 8 groups.
  colours <- if (k <= 8L) unname(grDevices::palette.colors(k + 1L, "Okabe-Ito"))[-1L] else {
    grDevices::hcl.colors(k, "Dark 3")
  }
  # The groups: a band of their colours under the leaves, a frame around
  # each group that is a branch, with its Jaccard similarity above it.
  member <- x$membership[tree$order]
  band <- c(usr[3] - 0.035 * (usr[4] - usr[3]), usr[3])
  runs <- rle(member)
  ends <- cumsum(runs$lengths)
  graphics::rect(ends - runs$lengths + 0.5, band[1], ends + 0.5, band[2],
                 col = colours[runs$values], border = NA, xpd = NA)
  for (g in seq_len(k)) {
    branch <- x$groups$branch[g]
    if (is.na(branch)) next
    span <- range(which(member == g))
    top <- height[branch] + 6 * rise
    graphics::rect(span[1] - 0.45, band[2], span[2] + 0.45, top, border = colours[g], lwd = 2)
    graphics::text(mean(span), top, sprintf("%s: J %.2f", x$groups$group[g], x$groups$jaccard[g]),
                   pos = 3, offset = 0.25, cex = 0.75, col = colours[g], font = 2, xpd = NA)
  }
  shown <- rev(seq_len(steps))[seq_len(min(steps, branches))]
  support <- x$support[shown]
  graphics::text(mergeX[shown], height[shown] + rise, sprintf("%.0f", 100 * support), pos = 3,
                 offset = 0.1, cex = 0.65,
                 col = ifelse(support >= 0.95, "black", ifelse(support >= 0.5, "grey30", "grey60")),
                 xpd = NA)
  invisible(x)
}
