# How finely the native loops cut their work (the option Korvanthel.tuning,
# for the tests) changes the time only, never the tree.

# lrclust(...) with the option set to `tuning` for the call only.
tunedTree <- function(tuning, ...) {
  old <- options(Korvanthel.tuning = tuning)
  on.exit(options(old))
  lrclust(...)
}

test_that("rows left to the team give the default tuning's tree and the reference's", {
  set.seed(20261226)
  generators <- equivalenceGenerators()[c("smallIntegers", "mostlyZero", "repeatedItems")]
  # Blocks of one slot and every recomputed row but the first (or every one)
  # left to the team in ranges of one column; ties make rows recompute.
  tunings <- list(
    c(minSlotsPerBlock = 1, teamRescanFrom = 2, rescanColumns = 1, fillTaskEntries = 1),
    c(minSlotsPerBlock = 0, teamRescanFrom = 0, rescanColumns = 0))
  for (gen in names(generators)) {
    for (zi in c(TRUE, FALSE)) {
      dim <- sample(25:40, 1)
      perItem <- sample(2:5, 1)
      x <- generators[[gen]](dim, perItem)
      items <- matrix(x, dim, perItem, byrow = TRUE)
      info <- sprintf("%s, dim %d, perItem %d, zi %s", gen, dim, perItem, zi)
      reference <- ref_cluster(x, dim, perItem, zi, FALSE)
      plain <- tree_parts(lrclust(items, zi = zi, threads = 2, resolution = 0, diss = "matrix"))
      expect_identical(plain, list(merge = reference$merge,
                                   height = negativeAsZero(reference$height),
                                   order = reference$order,
                                   diss = negativeAsZero(reference$diss)), info = info)
      for (tuning in tunings) {
        expect_identical(tree_parts(tunedTree(tuning, items, zi = zi, threads = 2,
                                              resolution = 0, diss = "matrix")), plain,
                         info = paste(info, toString(names(tuning)), toString(tuning)))
      }
    }
  }
})

test_that("a tuning that is not whole numbers named after the fields is refused", {
  for (tuning in list(c(1, 2), c(teamRescanFrom = -1), c(rescanColumns = 1.5),
                      c(blocks = 1), c(teamRescanFrom = NA), "1")) {
    expect_error(tunedTree(tuning, matrix(1:6, 3)), "option 'Korvanthel.tuning' must be",
                 fixed = TRUE, info = deparse(tuning))
  }
})
