# The statistics index changes the work of lrclust(), never its tree: the
# loop that scans every row (statisticsIndex = 0), the index throughout (2)
# and the default (1, which hands over to the scan where that is cheaper)
# give the same bits.

indexedTree <- function(statisticsIndex, ...) {
  old <- options(Korvanthel.tuning = c(statisticsIndex = statisticsIndex))
  on.exit(options(old))
  tree_parts(lrclust(...))
}

test_that("the index gives the scan's tree on ties, repeats, zeros and extremes", {
  set.seed(20261227)
  generators <- equivalenceGenerators()
  for (gen in names(generators)) {
    for (zi in c(TRUE, FALSE)) {
      dim <- sample(c(30:60, 150), 1)
      perItem <- sample(2:6, 1)
      items <- matrix(generators[[gen]](dim, perItem), dim, perItem, byrow = TRUE)
      # lrclust() refuses values that are not finite; the native tests take
      # those through the index.
      if (!all(is.finite(items))) next
      diss <- if (dim > 100) "none" else "dist"
      threads <- sample(1:2, 1)
      info <- sprintf("%s, dim %d, perItem %d, zi %s, diss %s, %d threads", gen, dim, perItem,
                      zi, diss, threads)
      scan <- indexedTree(0, items, zi = zi, diss = diss, resolution = 0, threads = threads)
      for (setting in 1:2) {
        expect_identical(indexedTree(setting, items, zi = zi, diss = diss, resolution = 0,
                                     threads = threads), scan,
                         info = paste(info, "statisticsIndex", setting))
      }
    }
  }
})

test_that("on counts large enough to prune the index gives the scan's tree", {
  set.seed(20261228)
  x <- matrix(rnbinom(1500 * 20, size = 0.5, mu = 2), 1500)
  x[1:40, ] <- x[41:80, ]  # repeated items
  for (zi in c(TRUE, FALSE)) for (resolution in c(0, 1)) {
    scan <- indexedTree(0, x, zi = zi, diss = "none", resolution = resolution, threads = 2)
    expect_identical(indexedTree(2, x, zi = zi, diss = "none", resolution = resolution,
                                 threads = 2), scan, info = paste(zi, resolution))
    expect_identical(indexedTree(1, x, zi = zi, diss = "none", resolution = resolution,
                                 threads = 1), scan, info = paste(zi, resolution))
  }
})
