# The data side of lrcut(): what the criterion sees of each item, the tree
# recomputed from it, with the items too sparse to fit left out, and the
# loss of a merge by the tree's criterion.

# What the cut reads of each item's values, from the items as itemBlocks()
# lays them out: the sums the clustering loads (itemSums(): count, nonZero,
# sum, sumOfSquares) and the shape of the non-zero values about the item's
# mean (itemShape(): squares, cubes, fourthPowers, differs). lrclust() keeps
# it in the tree as `itemSums`, 52 bytes an item, so that lrcut() needs no
# data; it is the same with any resolution, which moves no mean.
itemSummary <- function(items) {
  sums <- itemSums(items)
  mean <- .Call("Korvanthel_itemMoments", sums, 0, PACKAGE = "Korvanthel")$mean
  c(sums, itemShape(items, mean))
}

# The fields of an itemSummary(), by kind.
summaryCounts <- c("count", "nonZero")
summaryDoubles <- c("sum", "sumOfSquares", "squares", "cubes", "fourthPowers")
summaryFields <- c(summaryCounts, summaryDoubles, "differs")

# Per item, what the criterion sees (observations n, zeros z, non-zero
# values k, their mean and one-pass variance plus the rounding variance, as
# the native code loads them into the clustering) and, of the
# non-zero values, the sums of the second to fourth powers of their
# deviations from the item's mean and whether they are all one value
# (`equal`: each compared with the item's first, not told by a variance,
# whose one-pass value need not be 0). From x, read as lrclust() reads it (a
# sparse matrix through its slots and the native row sums, without a dense
# copy), or without x from the summary the tree keeps: the same numbers bit
# for bit.
itemStatistics <- function(tree, x, perItem, resolution) {
  summary <- if (is.null(x)) tree$itemSums else dataSummary(tree, x, perItem)
  # Counts come back as doubles: a cluster's can pass R's integers.
  stats <- .Call("Korvanthel_itemMoments", summary[c("count", "nonZero", "sum", "sumOfSquares")],
                 as.double(resolution), PACKAGE = "Korvanthel")
  c(stats, list(equal = stats$k > 0 & !summary$differs, d2 = summary$squares,
                d3 = summary$cubes, d4 = summary$fourthPowers))
}

# itemSummary() of x, which must hold the tree's items.
dataSummary <- function(tree, x, perItem) {
  n <- nrow(tree$merge) + 1L
  shaped <- is.matrix(x) || is.data.frame(x) || isS4(x)
  data <- itemBlocks(x, if (shaped) NULL else perItem, function(...) invisible())
  if (data$dim != n || data$perItem != perItem) {
    stop(sprintf(paste("'x' must hold the %d items of %d observations the tree was built",
                       "from, not %d items of %d"), n, perItem, data$dim, data$perItem),
         call. = FALSE)
  }
  itemSummary(data)
}

# The tree as the rule sees it given the data: the merges among the items
# that can be fitted ("kept"), renumbered 1, 2, ... in their original
# order, each loss recomputed from the data for the clusters of kept items
# it joins ("step" is the row of the tree each comes from). Along the way
# the tree's own heights are recomputed to check that x is the data it was
# built from (`given`: the statistics come from x, not from the tree).
dataTree <- function(tree, item, zi, resolution, given = TRUE) {
  merge <- tree$merge
  n <- nrow(merge) + 1L
  steps <- n - 1L
  nodes <- treeNodes(merge)
  left <- nodes$left
  right <- nodes$right
  checkTreeHeights(tree, item, zi, resolution, given)
  # Too few non-zero values to say anything of spread (no more than the
  # Gaussian has parameters), or, without a resolution, none that differ.
  # Equal values are told by comparing the values, not by the one-pass
  # variance, which need not be 0 for them.
  kept <- item$k >= 3L & (resolution > 0 | !item$equal)
  part <- poolAlongTree(item, left, right, n, kept)
  # The cluster of the restricted tree each node stands for: -item, +row of
  # the restricted tree, or 0 for none.
  hasKept <- c(kept, logical(steps))
  for (s in seq_len(steps)) hasKept[n + s] <- hasKept[left[s]] || hasKept[right[s]]
  joins <- which(hasKept[left] & hasKept[right])
  stands <- integer(n + steps)
  stands[which(kept)] <- -seq_len(sum(kept))
  restricted <- matrix(0L, length(joins), 2L)
  made <- 0L
  for (s in seq_len(steps)) {
    a <- stands[left[s]]
    b <- stands[right[s]]
    if (a != 0L && b != 0L) {
      made <- made + 1L
      restricted[made, ] <- c(a, b)
      stands[n + s] <- made
    } else {
      stands[n + s] <- a + b
    }
  }
  list(merge = restricted,
       height = treeLosses(part, left[joins], right[joins], zi),
       kept = kept, step = joins, stands = stands, left = left, right = right)
}

# The nodes each step of a merge table joins: items 1..n, then the cluster
# of step s as n + s.
treeNodes <- function(merge) {
  n <- nrow(merge) + 1L
  list(left = ifelse(merge[, 1] < 0, -merge[, 1], n + merge[, 1]),
       right = ifelse(merge[, 2] < 0, -merge[, 2], n + merge[, 2]))
}

# Stops unless the items' statistics (as itemStatistics() gives them) give
# back the tree's heights: x must be the data the tree was built from.
checkTreeHeights <- function(tree, item, zi, resolution, given = TRUE) {
  n <- nrow(tree$merge) + 1L
  nodes <- treeNodes(tree$merge)
  whole <- poolAlongTree(item, nodes$left, nodes$right, n, rep(TRUE, n))
  recomputed <- treeLosses(whole, nodes$left, nodes$right, zi)
  heights <- tree$height
  mismatch <- !(abs(recomputed - heights) <= 1e-6 * pmax(1, abs(heights)))
  if (any(mismatch)) {
    first <- which(mismatch)[1]
    if (!given) {
      stop(sprintf(paste("'tree' has item statistics ('itemSums') that do not give back its",
                         "heights (merge %d: %g, not %g): the tree or its 'resolution' was",
                         "changed after lrclust() made it; give 'x', the data it was built",
                         "from"), first, recomputed[first], heights[first]), call. = FALSE)
    }
    stop(sprintf(paste("'x' does not give back the tree's heights (merge %d: %g, not %g):",
                       "it must be the data the tree was built from%s"),
                 first, recomputed[first], heights[first],
                 if (resolution > 0 || isTRUE(tree$resolution > 0)) ", with its resolution" else ""),
         call. = FALSE)
  }
}

# The statistics of every node of the tree (items 1..n, then the cluster of
# step s as n + s) over its items that are `members`, pooled by the native
# code as the clustering pools its clusters.
poolAlongTree <- function(item, left, right, n, members) {
  .Call("Korvanthel_poolAlongTree", item[c("n", "z", "k", "mean", "var")], members,
        as.integer(left), as.integer(right), PACKAGE = "Korvanthel")
}

rowOf <- function(stats, i) lapply(stats, `[`, i)

# The loss of each step joining nodes left[s] and right[s] by the tree's
# criterion, taken by the native code from the nodes as poolAlongTree()
# gives them, as the clustering takes it: on the tree it built, its heights
# bit for bit.
treeLosses <- function(nodes, left, right, zi) {
  .Call("Korvanthel_treeLosses", nodes, as.integer(left), as.integer(right), zi,
        PACKAGE = "Korvanthel")
}
