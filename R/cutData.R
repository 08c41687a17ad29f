# The data side of lrcut(): what the criterion sees of each item, the tree
# recomputed from it, with the items too sparse to fit left out, and the
# loss of a merge by the tree's criterion.

# Per item, what the criterion sees (observations n, zeros z, non-zero
# values k, their mean and one-pass variance plus the rounding variance, the
# sums formed in the items' order as the clustering forms them) and, of the
# non-zero values, the sums of the second to fourth powers of their
# deviations from the item's mean and whether they are all one value
# (`equal`: each compared with the item's first, not told by a variance,
# whose one-pass value need not be 0). x is read as lrclust() reads it: a
# sparse matrix through its slots and the native row sums, without a dense
# copy.
itemStatistics <- function(tree, x, perItem, resolution) {
  n <- nrow(tree$merge) + 1L
  shaped <- is.matrix(x) || is.data.frame(x) || isS4(x)
  data <- itemBlocks(x, if (shaped) NULL else perItem, function(...) invisible())
  if (data$dim != n || data$perItem != perItem) {
    stop(sprintf(paste("'x' must hold the %d items of %d observations the tree was built",
                       "from, not %d items of %d"), n, perItem, data$dim, data$perItem),
         call. = FALSE)
  }
  sums <- itemSums(data)
  k <- sums$nonZero
  mean <- ifelse(k > 0L, sums$sum / k, 0)
  var <- ifelse(k > 0L, sums$sumOfSquares / k - mean * mean, 0)
  shape <- itemShape(data, mean)
  # Counts as doubles: a cluster's can pass R's integers.
  stats <- list(n = as.double(sums$count), z = as.double(sums$count - k), k = k, mean = mean,
                var = var, equal = k > 0L & !shape$differs, d2 = shape$squares,
                d3 = shape$cubes, d4 = shape$fourthPowers)
  if (resolution > 0) {
    has <- stats$k > 0L
    stats$var[has] <- stats$var[has] + resolution^2 / 12
  }
  stats
}

# The tree as the rule sees it given the data: the merges among the items
# that can be fitted ("kept"), renumbered 1, 2, ... in their original
# order, each loss recomputed from the data for the clusters of kept items
# it joins ("step" is the row of the tree each comes from). Along the way
# the tree's own heights are recomputed to check that x is the data it was
# built from.
dataTree <- function(tree, item, zi, resolution) {
  merge <- tree$merge
  n <- nrow(merge) + 1L
  steps <- n - 1L
  # Nodes: items 1..n, then the cluster of step s as n + s.
  left <- ifelse(merge[, 1] < 0, -merge[, 1], n + merge[, 1])
  right <- ifelse(merge[, 2] < 0, -merge[, 2], n + merge[, 2])
  whole <- poolAlongTree(item, left, right, n, rep(TRUE, n))
  recomputed <- criterionLoss(rowOf(whole, left), rowOf(whole, right), zi)
  heights <- tree$height
  mismatch <- !(abs(recomputed - heights) <= 1e-6 * pmax(1, abs(heights)))
  if (any(mismatch)) {
    first <- which(mismatch)[1]
    stop(sprintf(paste("'x' does not give back the tree's heights (merge %d: %g, not %g):",
                       "it must be the data the tree was built from%s"),
                 first, recomputed[first], heights[first],
                 if (resolution > 0 || !is.null(tree$resolution)) ", with its resolution" else ""),
         call. = FALSE)
  }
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
       height = criterionLoss(rowOf(part, left[joins]), rowOf(part, right[joins]), zi),
       kept = kept, step = joins, stands = stands, left = left, right = right)
}

# The statistics of every node of the tree (items 1..n, then the cluster of
# step s as n + s) over its items that are `members`, pooled by the native
# code as the clustering pools its clusters.
poolAlongTree <- function(item, left, right, n, members) {
  .Call("Korvanthel_poolAlongTree", item[c("n", "z", "k", "mean", "var")], members,
        as.integer(left), as.integer(right), PACKAGE = "Korvanthel")
}

rowOf <- function(stats, i) lapply(stats, `[`, i)

# The unions of the clusters s1[i] and s2[i], pooled by the native code as
# the clustering pools them: mean and variance weighted by the non-zero
# counts, a cluster without non-zero values weighing nothing.
poolStatistics <- function(s1, s2) {
  fields <- c("n", "z", "k", "mean", "var")
  .Call("Korvanthel_poolClusters", s1[fields], s2[fields], PACKAGE = "Korvanthel")
}

guardedLog <- function(x) ifelse(abs(x) < 1e-16, -40, suppressWarnings(log(x)))

# Standard deviation, a variance pushed below zero by rounding counting as 0.
statSd <- function(v) sqrt(pmax(v, 0))

# Zero-inflated log-likelihood of clusters.
ziLoglik <- function(s) {
  p0 <- s$z / s$n
  gauss <- -s$k * guardedLog(statSd(s$var)) - (0.5 * log(2 * pi) + 0.5) * s$k
  bern <- ifelse(p0 > 0 & p0 < 1, s$k * guardedLog(1 - p0) + s$z * guardedLog(p0), 0)
  ifelse(p0 == 1, 0, bern + gauss)
}

# The merge loss the tree's criterion assigns to two clusters. The terms are
# summed in another order than the engines sum them, so that a loss can
# differ from the tree's height in the last bits; lrcut()'s criterion and
# the group it gives an item off the cut (ties broken by those bits) rest
# on this order.
criterionLoss <- function(s1, s2, zi) {
  if (zi) {
    d <- ziLoglik(s1) + ziLoglik(s2) - ziLoglik(poolStatistics(s1, s2))
  } else {
    # The Gaussian criterion weighs the non-zero means and variances by the
    # total counts.
    N <- s1$n + s2$n
    mu <- (s1$n * s1$mean + s2$n * s2$mean) / N
    v <- (s2$n * s2$var + s1$n * s1$var + s2$n * (s2$mean - mu)^2 +
            s1$n * (s1$mean - mu)^2) / N
    d <- N * guardedLog(statSd(v)) - s1$n * guardedLog(statSd(s1$var)) -
      s2$n * guardedLog(statSd(s2$var))
  }
  ifelse(abs(d) < 1e-16, 0, d)
}
