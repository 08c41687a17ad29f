# Every function that takes a tree refuses a broken one with an error that
# names the tree and the field at fault, before anything trusts the tree
# (R's cutree() reads merge tables without bounds checks and crashes).

brokenTrees <- function() {
  set.seed(3)
  x <- matrix(rpois(8 * 6, 3), 8)
  tree <- lrclust(x, threads = 2)
  with <- function(field, value) {
    bad <- tree
    bad[field] <- list(value)
    bad
  }
  sums <- function(field, value) {
    bad <- tree$itemSums
    bad[[field]] <- value
    bad
  }
  m <- tree$merge
  # A cycle: row 3 names row 5, whose subtree holds row 3.
  cycle <- rbind(c(-1L, -2L), c(-3L, -4L), c(5L, -5L), c(-6L, -7L), c(3L, -8L), c(4L, 2L),
                 c(1L, 6L))
  list(
    list("an NA merge entry", with("merge", `[<-`(m, 1, 1, NA)), "merge table.*NA"),
    list("a merge entry of -1e8", with("merge", `[<-`(m, 1, 1, -100000000L)),
         "merge table.*-100000000: items are numbered -1 to -8"),
    list("a cluster out of range", with("merge", `[<-`(m, 7, 2, 9L)), "merge table.*later row"),
    list("a zero", with("merge", `[<-`(m, 2, 1, 0L)), "merge table.*merge\\[2, 1\\] = 0"),
    list("a repeated item", with("merge", `[<-`(m, 1, 1, m[1, 2])), "merge table.*joined before"),
    list("a repeated cluster", with("merge", m[c(1, 1:6), ]), "merge table.*joined before"),
    list("a cycle", with("merge", cycle), "merge table.*merge\\[3, 1\\] = 5 names a cluster"),
    list("a fraction", with("merge", `[<-`(m, 1, 1, -1.5)), "merge table.*-1.5 is not a whole"),
    list("text entries", with("merge", `storage.mode<-`(m, "character")), "merge table.*numbers"),
    list("no matrix", with("merge", as.vector(m)), "merge table.*matrix of two columns"),
    list("an order that repeats", with("order", c(1L, 1:7)), "'order'.*order\\[2\\] = 1 comes a second"),
    list("an order out of range", with("order", c(9L, 2:8)), "'order'.*order\\[1\\] = 9"),
    list("an order too short", with("order", 1:7), "'order'.*7 entries, not one per item \\(8\\)"),
    list("a NaN height", with("height", `[<-`(tree$height, 2, NaN)), "'height'.*height\\[2\\] = NA"),
    list("an infinite height", with("height", `[<-`(tree$height, 7, Inf)), "'height'.*height\\[7\\] = Inf"),
    list("a negative height", with("height", `[<-`(tree$height, 1, -1)), "'height'.*height\\[1\\] = -1"),
    list("heights too few", with("height", tree$height[-1]), "'height'.*6 values, not one per merge"),
    list("labels too few", with("labels", letters[1:7]), "'labels'.*7, not one per item \\(8\\)"),
    list("perItem 10.5", with("perItem", 10.5), "'perItem'.*not 10.5$"),
    list("perItem 2^31", with("perItem", 2^31), "'perItem'.*not 2147483648$"),
    list("perItem 0", with("perItem", 0L), "'perItem'.*not 0$"),
    list("perItem -1", with("perItem", -1), "'perItem'.*not -1$"),
    list("perItem NA", with("perItem", NA_real_), "'perItem'.*not NA$"),
    list("item statistics not a list", with("itemSums", 1:8), "'itemSums': it must be a list"),
    list("item statistics without a field", with("itemSums", tree$itemSums[-3]),
         "'itemSums': it must be a list of count, nonZero, sum"),
    list("item statistics too few", with("itemSums", sums("sum", tree$itemSums$sum[-1])),
         "'itemSums': 'sum' must be 8 double values, one per item"),
    list("counts as doubles", with("itemSums", sums("count", as.double(tree$itemSums$count))),
         "'itemSums': 'count' must be 8 integer values"),
    list("an NA count", with("itemSums", sums("nonZero", `[<-`(tree$itemSums$nonZero, 2, NA))),
         "'itemSums': 'nonZero' must not be NA"),
    list("an infinite sum", with("itemSums", sums("cubes", `[<-`(tree$itemSums$cubes, 4, Inf))),
         "'itemSums': 'cubes' must be finite"),
    list("an NA flag", with("itemSums", sums("differs", `[<-`(tree$itemSums$differs, 1, NA))),
         "'itemSums': 'differs' must not be NA"),
    list("a count that is not perItem", with("itemSums", sums("count", `[<-`(tree$itemSums$count, 5, 7L))),
         "'itemSums': 'count' must be each item's number of values"),
    list("more non-zero values than values",
         with("itemSums", sums("nonZero", `[<-`(tree$itemSums$nonZero, 5, 7L))),
         "'itemSums': 'count' must be each item's number of values and 'nonZero' between"),
    list("a negative sum of squares",
         with("itemSums", sums("fourthPowers", -tree$itemSums$fourthPowers - 1)),
         "'itemSums': 'fourthPowers' must not be negative")
  )
}

test_that("every function that takes a tree refuses each broken tree by its field", {
  users <- list(
    treeSummary = function(t) treeSummary(t),
    lrcut = function(t) lrcut(t),
    rescaleHeights = function(t) rescaleHeights(t, "perObservation"),
    blusterCut = function(t) Korvanthel:::cutTree(t, NULL, FALSE, list())
  )
  for (case in brokenTrees()) {
    for (user in names(users)) {
      expect_r_error(users[[user]](case[[2]]), paste0("^'tree' has a corrupt ", case[[3]]),
                     info = paste(user, case[[1]]))
    }
  }
})

test_that("sound trees of any source pass the check unchanged", {
  set.seed(3)
  x <- matrix(rpois(8 * 6, 3), 8, dimnames = list(letters[1:8], NULL))
  trees <- list(lrclust(x, threads = 2), lrclust(x, reorder = TRUE, threads = 2),
                stats::hclust(stats::dist(x)), stats::hclust(stats::dist(1:2)))
  for (tree in trees) {
    expect_identical(Korvanthel:::checkTree(tree), tree)
    expect_s3_class(treeSummary(tree, k = 2), "treeSummary")
  }
  # Doubles that hold whole numbers are a merge table as integers are.
  tree <- trees[[1]]
  storage.mode(tree$merge) <- "double"
  expect_identical(Korvanthel:::checkTree(tree), tree)
  expect_r_error(treeSummary(tree$merge), "'tree' must be an object of class \"hclust\"")
})
