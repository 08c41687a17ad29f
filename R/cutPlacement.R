# Where lrcut() puts the items it left out of the choice.

# The groups of the cut of the restricted tree into k, carried over to every
# item: an item left out takes the group of the cluster of fitted items its
# branch first joins in the tree, when that cluster lies within one group
# (at or below the cut); branches that join above the cut have no group of
# the cut, and their items are returned as offCut.
placeLeftOut <- function(merge, cut, k, n) {
  kept <- which(cut$kept)
  groups <- integer(n)
  groups[kept] <- if (length(kept) >= 2L) stats::cutree(list(merge = cut$merge), k = k) else 1L
  steps <- n - 1L
  restricted <- nrow(cut$merge)
  # Rows of the restricted tree still made in the cut (the last k - 1 are
  # undone), and a fitted item of each.
  within <- seq_len(restricted) <= restricted - (k - 1L)
  member <- integer(restricted)
  for (r in seq_len(restricted)) {
    a <- cut$merge[r, 1]
    member[r] <- if (a < 0) kept[-a] else member[a]
  }
  groupOf <- function(stand) {
    if (stand < 0L) return(groups[kept[-stand]])
    if (within[stand]) groups[member[stand]] else NA_integer_
  }
  # Top down: a node without fitted items takes the group its branch
  # joins.
  nodeGroup <- rep(NA_integer_, n + steps)
  for (s in rev(seq_len(steps))) {
    a <- cut$left[s]
    b <- cut$right[s]
    sa <- cut$stands[a]
    sb <- cut$stands[b]
    if (sa == 0L) nodeGroup[a] <- if (sb == 0L) nodeGroup[n + s] else groupOf(sb)
    if (sb == 0L) nodeGroup[b] <- if (sa == 0L) nodeGroup[n + s] else groupOf(sa)
  }
  out <- which(!cut$kept)
  groups[out] <- nodeGroup[out]
  offCut <- out[is.na(groups[out])]
  list(groups = groups, offCut = offCut)
}

# The group, among those the kept items form, whose merge with each of
# `items` loses the least likelihood.
closestGroups <- function(item, groups, kept, zi, items) {
  g <- groups[kept]
  members <- rowOf(item, which(kept))
  total <- function(v) as.vector(rowsum(v, g, reorder = TRUE))
  K <- total(members$k)
  mean <- total(members$k * members$mean) / K
  # Within plus between sums of squares: no cancellation of large means.
  spread <- members$k * members$var + members$k * (members$mean - mean[g])^2
  group <- list(n = total(members$n), z = total(members$z), k = K, mean = mean,
                var = total(spread) / K)
  vapply(items, function(i) {
    one <- lapply(rowOf(item, i), rep, length(K))
    which.min(criterionLoss(group, one, zi))
  }, integer(1))
}
