# LRClustParam: lrclust() through bluster::clusterRows(), with the tree cut
# as bluster's hierarchical parameters cut theirs.

test_that("clusterRows clusters the rows with lrclust and cuts the tree", {
  needPackage("bluster")
  counts <- simulatedCounts()
  dense <- as.matrix(counts)
  tree <- lrclust(counts)
  param <- LRClustParam(cut.params = list(k = 3))
  expect_true(methods::is(param, "HierarchicalParam"))
  expect_true(methods::is(param, "BlusterParam"))
  clusters <- bluster::clusterRows(counts, param)
  expect_identical(clusters, factor(stats::cutree(tree, k = 3)))
  expect_identical(adjustedRand(clusters, simulatedGroups()), 1)
  # Dense, data frame and sparse rows give the same clusters.
  expect_identical(bluster::clusterRows(dense, param), clusters)
  expect_identical(bluster::clusterRows(as.data.frame(dense), param), clusters)

  full <- bluster::clusterRows(counts, param, full = TRUE)
  expect_named(full, c("clusters", "objects"))
  expect_identical(full$clusters, clusters)
  expect_named(full$objects, c("dist", "hclust"))
  expect_identical(class(full$objects$hclust), "hclust")
  expect_identical(full$objects$hclust[c("merge", "height", "order", "labels", "diss")],
                   tree[c("merge", "height", "order", "labels", "diss")])
  expect_identical(as.matrix(full$objects$dist), tree$diss)
})

test_that("the switches and the cut follow the parameters", {
  needPackage("bluster")
  counts <- simulatedCounts()
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(TRUE, FALSE)) {
      tree <- lrclust(counts, zi = zi, reorder = reorder)
      full <- bluster::clusterRows(counts, LRClustParam(zi = zi, reorder = reorder,
                                                        cut.params = list(h = 50)), full = TRUE)
      expect_identical(full$objects$hclust$merge, tree$merge)
      expect_identical(full$objects$hclust$order, tree$order)
      expect_identical(full$clusters, factor(stats::cutree(tree, h = 50)))
    }
  }
  tree <- lrclust(counts)
  # cut.fun gets the tree and cut.params.
  seen <- NULL
  byHand <- function(tree, groups) {
    seen <<- tree
    stats::cutree(tree, k = groups)
  }
  clusters <- bluster::clusterRows(counts, LRClustParam(cut.fun = byHand,
                                                        cut.params = list(groups = 4)))
  expect_identical(seen$merge, tree$merge)
  expect_identical(clusters, factor(stats::cutree(tree, k = 4)))
  # Without k or h: half the tree's height.
  expect_identical(bluster::clusterRows(counts, LRClustParam()),
                   factor(stats::cutree(tree, h = max(tree$height) / 2)))
})

test_that("the default cut works on trees with inversions too", {
  needPackage("bluster")
  # 100, 100, 101, 150 (Gaussian): heights 0, 86.4, 85.9, an inversion.
  x <- matrix(c(100, 100, 101, 150), ncol = 1)
  param <- LRClustParam(zi = FALSE)
  tree <- lrclust(x, zi = FALSE)
  expect_gt(treeSummary(tree)$inversions, 0)
  expect_error(stats::cutree(tree, h = max(tree$height) / 2), "not sorted")
  # Merges above half the height: the last two, so three clusters.
  expect_identical(bluster::clusterRows(x, param), factor(stats::cutree(tree, k = 3)))
  expect_identical(bluster::clusterRows(x, LRClustParam(zi = FALSE, cut.params = list(k = 2))),
                   factor(c(1L, 1L, 2L, 2L)))
})

test_that("a dynamic cut runs dynamicTreeCut on the tree and its dissimilarities", {
  needPackage("bluster")
  needPackage("dynamicTreeCut")
  counts <- simulatedCounts()
  tree <- lrclust(counts)
  param <- LRClustParam(cut.dynamic = TRUE, cut.params = list(minClusterSize = 5, verbose = 0))
  clusters <- bluster::clusterRows(counts, param)
  expected <- dynamicTreeCut::cutreeDynamic(tree, distM = unname(tree$diss), minClusterSize = 5,
                                            verbose = 0)
  expect_identical(clusters, factor(expected))
  expect_identical(adjustedRand(clusters, simulatedGroups()), 1)
})

test_that("parameters show, read and change as bluster's own do", {
  needPackage("bluster")
  param <- LRClustParam(zi = FALSE, cut.params = list(k = 3))
  out <- capture.output(methods::show(param))
  expect_identical(out[1], "class: LRClustParam")
  expect_match(out, "metric: likelihood ratio", all = FALSE)
  expect_match(out, "zi: FALSE", all = FALSE)
  expect_match(out, "reorder: FALSE", all = FALSE)
  expect_identical(param[["zi"]], FALSE)
  expect_identical(param[["cut.params"]], list(k = 3))
  param[["zi"]] <- TRUE
  param[["reorder"]] <- TRUE
  expect_identical(param[["zi"]], TRUE)
  counts <- simulatedCounts()
  expect_identical(bluster::clusterRows(counts, param, full = TRUE)$objects$hclust$merge,
                   lrclust(counts, zi = TRUE, reorder = TRUE)$merge)
})

test_that("bad parameters are errors naming the argument", {
  needPackage("bluster")
  cases <- list(
    list(quote(LRClustParam(zi = NA)), "'zi' must be a single TRUE or FALSE"),
    list(quote(LRClustParam(reorder = "yes")), "'reorder' must be a single TRUE or FALSE"),
    list(quote(LRClustParam(cut.dynamic = 1)), "'cut.dynamic' must be a single TRUE or FALSE"),
    list(quote(LRClustParam(cut.fun = "cutree")), "'cut.fun' must be NULL or a function"),
    list(quote(LRClustParam(cut.params = 3)), "'cut.params' must be a list")
  )
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_r_error(bluster::clusterRows(matrix(c(1, NA, 3, 4), 2), LRClustParam()),
                 "'x' must not contain NA")
})

test_that("Korvanthel loads without bluster, and the class comes with it either way round", {
  needPackage("bluster")
  skip_on_cran()
  run <- function(code) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                   stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    out[length(out)]
  }
  rows <- "m <- matrix(c(1, 2, 3, 50, 51, 52, 1, 2, 3, 60, 61, 62), 4, byrow = TRUE)"
  param <- "LRClustParam(cut.params = list(k = 2))"
  expect_identical(run(paste(
    "library(Korvanthel)", "before <- 'bluster' %in% loadedNamespaces()", rows,
    sprintf("cl <- bluster::clusterRows(m, %s)", param),
    "cat(before, as.integer(cl), '\\n')", sep = "; ")), "FALSE 1 2 1 2 ")
  expect_identical(run(paste(
    "suppressMessages(library(bluster))", "library(Korvanthel)", rows,
    sprintf("cat(as.integer(clusterRows(m, %s)), '\\n')", param), sep = "; ")), "1 2 1 2 ")
  # Loaded after Korvanthel, bluster defines the class through its load hook.
  expect_identical(run(paste(
    "library(Korvanthel)", "suppressMessages(library(bluster))",
    "cat(methods::isClass('LRClustParam'), '\\n')", sep = "; ")), "TRUE ")
})
