# What the criterion sees of each item, formed once, by the native pass the
# clustering runs: everything in R that needs an item's sums or the shape of
# its values takes them from here.

# Per item: the number of values (count), of non-zero values (nonZero), and
# the sum of the values and of their squares, each added up from +0 in the
# item's order, in double arithmetic, bit for bit as the clustering adds
# them (src/core/statistics.h: ItemSums). items as itemBlocks() lays them
# out: sparse rows are summed over their stored entries, dense blocks over
# every value; delayed items were summed as they were read.
itemSums <- function(items) {
  if (items$layout == "delayed") return(items$values)
  if (items$layout == "sparse") {
    return(.Call("Korvanthel_sparseSums", items$values, PACKAGE = "Korvanthel"))
  }
  .Call("Korvanthel_itemSums", items$values, items$dim, items$perItem, PACKAGE = "Korvanthel")
}

# Per item, over its non-zero values: the sums of the second, third and
# fourth powers of their deviations from mean (one per item), and whether
# some value differs from the item's first (`differs`).
itemShape <- function(items, mean) {
  if (items$layout == "delayed") return(delayedShape(items$source, mean))
  if (items$layout == "sparse") {
    return(.Call("Korvanthel_sparseRowShape", items$values, mean, PACKAGE = "Korvanthel"))
  }
  .Call("Korvanthel_itemShape", items$values, items$dim, items$perItem, as.double(mean),
        PACKAGE = "Korvanthel")
}
