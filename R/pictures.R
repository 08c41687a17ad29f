#' Heights for drawing a tree
#'
#' Returns the tree with its merge heights transformed so that a drawing
#' shows the merges of small clusters as well as those of large ones. The
#' merges, the leaf order and the labels are those of the tree; only
#' `height` changes. The result is an [stats::hclust()] object for
#' [plot()], `pheatmap::pheatmap(cluster_rows = )`,
#' `ComplexHeatmap::Heatmap(cluster_rows = )` (as it is or through
#' [stats::as.dendrogram()]), `ggdendro::ggdendrogram()` and the like.
#'
#' @section Why:
#' A height of an [lrclust()] tree is the log-likelihood lost by merging two
#' clusters: their log-likelihoods under a fit each minus that of their union
#' under one fit. Every value of both clusters contributes to it, so heights
#' grow with the size of the clusters merged, and a tree of many items is
#' drawn as a few high merges over a flat line.
#'
#' @section The scales:
#' \describe{
#'   \item{`"sqrt"`}{The square root of each height (the heights of a tree
#'     from [lrclust()] are not negative; negative ones of other trees
#'     count as 0). A loss grows with the square of a small difference of
#'     means, so this is the scale of a distance: for two items of one
#'     variance and a small difference of means, the square root is nearly
#'     proportional to that difference. The large merges keep their
#'     order of size, the small ones come up from the floor.}
#'   \item{`"rank"`}{Each height is replaced by its rank among the distinct
#'     heights (1 for the lowest; equal heights keep equal ranks). The
#'     merges are spread evenly up the page, the low ones readable, but
#'     the few large merges at the top no longer stand out.}
#'   \item{`"perObservation"`}{The loss per observation: each height divided
#'     by the number of values of the merged cluster (its items times the
#'     values per item, `tree$perItem`; for a tree that does not record it,
#'     by the items alone). The heights of merges of different sizes become
#'     comparable: a merge of two large alike clusters comes out low, one
#'     of two small unlike items high.}
#' }
#' Rank and square root are increasing functions of the height: every
#' comparison of two heights is kept, so the transformed tree is monotone
#' (no merge below one it joins) wherever the tree is, and an inversion of
#' the tree stays an inversion. The loss per observation is not an
#' increasing function of the height: a merge can lose less per
#' observation than a merge it joins. To keep the drawing a tree, each of
#' these heights is raised to the largest of the heights below it, so that
#' the result is monotone everywhere; the merges so raised are drawn at the
#' height of the merge they would otherwise hang below.
#'
#' The heights no longer are losses of log-likelihood, so the result keeps
#' the criterion in `method` (with the scale added) but not `perItem`:
#' [lrcut()] refuses it, and cutting by number of clusters,
#' `cutree(tree, k = )`, gives the same groups as on the tree.
#'
#' @param tree An object of class `"hclust"`, such as [lrclust()] returns. A
#'   tree whose merge table is not one in R's convention, whose heights are
#'   not finite and at least 0, whose order is not a permutation or whose
#'   labels or `perItem` do not fit is refused with an error naming the
#'   field at fault.
#' @param scale One of `"sqrt"` (the default), `"rank"` or `"perObservation"`:
#'   see the section on the scales.
#' @return The tree, an object of class `"hclust"` with the same `merge`,
#'   `order` and `labels` and transformed `height`; `heightScale` names the
#'   scale.
#' @seealso [lrclust()], [itemStats()] for annotations of a heatmap.
#' @examples
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE, threads = 2)
#' oldPar <- par(mfrow = c(1, 2))
#' plot(tree, labels = FALSE, main = "loss of log-likelihood")
#' plot(rescaleHeights(tree, "rank"), labels = FALSE, main = "rank")
#' par(oldPar)
#'
#' # The same groups on either tree.
#' identical(cutree(tree, k = 4), cutree(rescaleHeights(tree, "sqrt"), k = 4))
#'
#' if (requireNamespace("ComplexHeatmap", quietly = TRUE)) {
#'   ComplexHeatmap::Heatmap(log1p(years), name = "log(1 + spots)",
#'                           cluster_rows = as.dendrogram(rescaleHeights(tree, "sqrt")),
#'                           cluster_columns = FALSE, show_row_names = FALSE)
#' }
#' @export
rescaleHeights <- function(tree, scale = c("sqrt", "rank", "perObservation")) {
  checkTree(tree)
  scale <- checkChoice(scale, c("sqrt", "rank", "perObservation"), "scale")
  height <- tree$height
  tree$height <- switch(scale,
    rank = match(height, sort(unique(height))),
    sqrt = sqrt(pmax(height, 0)),
    perObservation = liftedHeights(tree$merge, height / clusterValues(tree))
  )
  tree$height <- as.double(tree$height)
  if (is.character(tree$method) && length(tree$method) == 1L) {
    tree$method <- sprintf("%s, heights: %s", tree$method, scale)
  }
  tree$perItem <- NULL
  tree$heightScale <- scale
  tree
}

# Observations of the cluster each merge makes: its items times the values
# per item, when the tree records them. A merge refers to earlier merges
# only, so one pass in merge order gives every size.
clusterValues <- function(tree) {
  merge <- tree$merge
  size <- numeric(nrow(merge))
  for (i in seq_len(nrow(merge))) {
    parts <- merge[i, ]
    size[i] <- sum(ifelse(parts < 0, 1, size[pmax(parts, 1)]))
  }
  perItem <- tree$perItem
  if (is.numeric(perItem) && length(perItem) == 1L && !is.na(perItem)) size * perItem else size
}

# Each height raised to the largest height of the merges below it.
liftedHeights <- function(merge, height) {
  for (i in seq_len(nrow(merge))) {
    below <- merge[i, merge[i, ] > 0]
    if (length(below)) height[i] <- max(height[i], height[below])
  }
  height
}
