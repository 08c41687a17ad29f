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
# `items` loses the least likelihood: the groups pooled, their items one at
# a time in the items' order, and the criterion taken by the native code as
# the clustering pools and takes them; on an exact tie the lowest group
# number (src/core/cutStatistics.h says why).
closestGroups <- function(item, groups, kept, zi, items) {
  fields <- c("n", "z", "k", "mean", "var")
  member <- ifelse(kept, groups, NA_integer_)
  pooled <- .Call("Korvanthel_poolGroups", item[fields], as.integer(member),
                  max(groups[kept]), PACKAGE = "Korvanthel")
  .Call("Korvanthel_closestGroups", pooled, rowOf(item[fields], items), zi,
        PACKAGE = "Korvanthel")
}
