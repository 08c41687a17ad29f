# LRClustParam: lrclust() through bluster::clusterRows(), with the tree cut
# as bluster's hierarchical parameters cut theirs.

test_that("clusterRows clusters the rows with lrclust and cuts the tree", {
  needPackage("bluster")
  counts <- simulatedCounts()
  dense <- as.matrix(counts)
  tree <- lrclust(counts, diss = "matrix")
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
  expect_identical(full$objects$hclust[c("merge", "height", "order", "labels")],
                   tree[c("merge", "height", "order", "labels")])
  # The result's dissimilarities are the dist form, shared by the tree.
  expect_identical(full$objects$hclust$diss, lrclust(counts, diss = "dist")$diss)
  expect_identical(full$objects$dist, full$objects$hclust$diss)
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
  param <- LRClustParam(zi = FALSE, resolution = 0)
  tree <- lrclust(x, zi = FALSE, resolution = 0)
  expect_gt(treeSummary(tree)$inversions, 0)
  expect_error(stats::cutree(tree, h = max(tree$height) / 2), "not sorted")
  # Merges above half the height: the last two, so three clusters.
  expect_identical(bluster::clusterRows(x, param), factor(stats::cutree(tree, k = 3)))
  expect_identical(bluster::clusterRows(x, LRClustParam(zi = FALSE, resolution = 0,
                                                        cut.params = list(k = 2))),
                   factor(c(1L, 1L, 2L, 2L)))
})

test_that("a dynamic cut runs dynamicTreeCut on the tree and its dissimilarities", {
  needPackage("bluster")
  needPackage("dynamicTreeCut")
  counts <- simulatedCounts()
  tree <- lrclust(counts, diss = "matrix")
  expected <- unname(dynamicTreeCut::cutreeDynamic(tree, distM = tree$diss, minClusterSize = 5,
                                                   verbose = 0))
  # Quiet unless told otherwise, and without names, as HclustParam cuts.
  param <- LRClustParam(cut.dynamic = TRUE, cut.params = list(minClusterSize = 5))
  expect_silent(clusters <- bluster::clusterRows(counts, param))
  expect_identical(clusters, factor(expected))
  expect_identical(adjustedRand(clusters, simulatedGroups()), 1)
  expect_identical(clusters,
                   bluster::clusterRows(counts, bluster::HclustParam(cut.dynamic = TRUE,
                     cut.fun = function(...) unname(dynamicTreeCut::cutreeDynamic(
                       tree, distM = tree$diss, minClusterSize = 5, verbose = 0)))))
  param <- LRClustParam(cut.dynamic = TRUE, cut.params = list(minClusterSize = 5, verbose = 1))
  expect_output(expect_identical(bluster::clusterRows(counts, param), clusters))
  full <- bluster::clusterRows(counts, LRClustParam(cut.dynamic = TRUE,
                                                    cut.params = list(minClusterSize = 5)),
                               full = TRUE)
  expect_identical(full$objects$hclust$diss, tree$diss)
  expect_identical(full$objects$dist, stats::as.dist(tree$diss))
})

test_that("any matrix reaches lrclust as it is, with only the dissimilarities the cut needs", {
  needPackage("bluster")
  needPackage("dynamicTreeCut")
  counts <- simulatedCounts()
  seen <- new.env()
  suppressMessages(trace("lrclust", where = asNamespace("Korvanthel"), print = FALSE,
    tracer = bquote({
      assign("class", class(x), envir = .(seen))
      assign("diss", diss, envir = .(seen))
    })))
  on.exit(suppressMessages(untrace("lrclust", where = asNamespace("Korvanthel"))))
  expected <- bluster::clusterRows(counts, LRClustParam(cut.params = list(k = 3)))
  forms <- list(dgCMatrix = counts, dgRMatrix = methods::as(counts, "RsparseMatrix"),
                dgTMatrix = methods::as(counts, "TsparseMatrix"),
                dgeMatrix = methods::as(counts, "unpackedMatrix"))
  for (cls in names(forms)) {
    expect_identical(bluster::clusterRows(forms[[cls]], LRClustParam(cut.params = list(k = 3))),
                     expected, info = cls)
    expect_identical(seen$class[1], cls)
  }
  byHand <- function(tree) stats::cutree(tree, k = 3)
  cases <- list(
    list(param = LRClustParam(cut.params = list(k = 3)), full = FALSE, diss = "none"),
    list(param = LRClustParam(cut.params = list(k = 3)), full = TRUE, diss = "dist"),
    list(param = LRClustParam(cut.fun = byHand), full = FALSE, diss = "dist"),
    list(param = LRClustParam(cut.fun = byHand), full = TRUE, diss = "dist"),
    list(param = LRClustParam(cut.dynamic = TRUE, cut.params = list(minClusterSize = 5)),
         full = FALSE, diss = "matrix"),
    list(param = LRClustParam(cut.dynamic = TRUE, cut.fun = byHand), full = FALSE,
         diss = "dist")
  )
  for (case in cases) {
    bluster::clusterRows(counts, case$param, full = case$full)
    expect_identical(seen$diss, case$diss, info = paste(case$diss, case$full))
  }
})

test_that("a cut that does not give one cluster per row is an error", {
  needPackage("bluster")
  counts <- simulatedCounts()
  cases <- list(
    list(function(tree) 1:3, "'cut.fun' must return one cluster per row of 'x' \\(90\\), not 3 values"),
    list(function(tree) integer(0), "not 0 values"),
    list(function(tree) NULL, "not 0 values"),
    list(function(tree) list(1), "not an object of class \"list\""),
    list(function(tree) matrix(1L, 90, 1), "not an object of class \"matrix\", \"array\""),
    list(function(tree) c(stats::cutree(tree, k = 2), 1L), "not 91 values")
  )
  for (case in cases) {
    expect_r_error(bluster::clusterRows(counts, LRClustParam(cut.fun = case[[1]])), case[[2]],
                   info = case[[2]])
  }
  # Any kind of labels, one per row.
  named <- function(tree) c("a", "b")[stats::cutree(tree, k = 2)]
  expect_identical(as.integer(bluster::clusterRows(counts, LRClustParam(cut.fun = named))),
                   as.vector(stats::cutree(lrclust(counts), k = 2)))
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
  expect_r_error(bluster::clusterRows(matrix(1:4 + 0, 2), LRClustParam(), full = NA),
                 "'full' must be a single TRUE or FALSE")
  # Changes are checked as they are made, and objects changed otherwise
  # when they are used. The metric is the criterion: no other is taken.
  changes <- list(
    list("zi", NA, "'zi' must be a single TRUE or FALSE"),
    list("reorder", c(TRUE, FALSE), "'reorder' must be a single TRUE or FALSE"),
    # bluster's own check of its slot comes first.
    list("cut.dynamic", logical(0), "'cut.dynamic' must be a "),
    list("metric", "euclidean", "'metric' must be \"likelihood ratio\""),
    list("metric", NULL, "'metric' must be \"likelihood ratio\"")
  )
  x <- matrix(c(1, 2, 3, 50, 51, 52, 1, 2, 3, 60, 61, 62), 4, byrow = TRUE)
  for (change in changes) {
    param <- LRClustParam()
    expect_error(param[[change[[1]]]] <- change[[2]], change[[3]], info = change[[1]])
    methods::slot(param, change[[1]]) <- change[[2]]
    expect_error(bluster::clusterRows(x, param), change[[3]], info = change[[1]])
  }
  expect_error(methods::new(methods::getClass("LRClustParam"), zi = TRUE, reorder = FALSE,
                            metric = "manhattan", cut.dynamic = FALSE),
               "'metric' must be \"likelihood ratio\"")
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

test_that("the lrcut cut and the threads reach lrclust and lrcut", {
  needPackage("bluster")
  counts <- simulatedCounts()
  seen <- new.env()
  suppressMessages(trace("lrclust", where = asNamespace("Korvanthel"), print = FALSE,
    tracer = bquote({
      assign("diss", diss, envir = .(seen))
      assign("threads", threads, envir = .(seen))
    })))
  on.exit(suppressMessages(untrace("lrclust", where = asNamespace("Korvanthel"))))
  tree <- lrclust(counts, threads = 2)
  cases <- list(
    list(param = LRClustParam(cut.lrcut = TRUE, threads = 2), expected = lrcut(tree),
         threads = 2L),
    list(param = LRClustParam(cut.lrcut = TRUE, cut.params = list(maxClusters = 2)),
         expected = lrcut(tree, maxClusters = 2), threads = NULL),
    # cut.fun comes first, as for the dynamic cut.
    list(param = LRClustParam(cut.lrcut = TRUE, cut.fun = function(t) stats::cutree(t, k = 5)),
         expected = stats::cutree(tree, k = 5), threads = NULL)
  )
  for (case in cases) {
    clusters <- bluster::clusterRows(counts, case$param)
    expected <- stats::setNames(as.integer(case$expected), names(case$expected))
    expect_identical(clusters, factor(expected))
    expect_identical(names(clusters), rownames(counts))
    expect_identical(seen$threads, case$threads)
  }
  expect_identical(seen$diss, "dist")
  bluster::clusterRows(counts, LRClustParam(cut.lrcut = TRUE))
  expect_identical(seen$diss, "none")
  # Three groups of genes: lrcut() finds them all.
  expect_identical(adjustedRand(bluster::clusterRows(counts, LRClustParam(cut.lrcut = TRUE)),
                                simulatedGroups()), 1)
  full <- bluster::clusterRows(counts, LRClustParam(cut.lrcut = TRUE), full = TRUE)
  expect_identical(full$objects$hclust$itemSums, tree$itemSums)
  expect_identical(full$objects$hclust$resolution, 1)
})

test_that("threads, resolution and the lrcut cut are shown and checked as parameters", {
  needPackage("bluster")
  out <- capture.output(methods::show(LRClustParam()))
  expect_match(out, "resolution: from the values", all = FALSE)
  expect_match(out, "threads: the package's choice", all = FALSE)
  expect_match(out, "cut.lrcut: FALSE", all = FALSE)
  out <- capture.output(methods::show(LRClustParam(resolution = 0.5, threads = 3,
                                                   cut.lrcut = TRUE)))
  expect_match(out, "resolution: 0.5", all = FALSE)
  expect_match(out, "threads: 3", all = FALSE)
  expect_match(out, "cut.lrcut: TRUE", all = FALSE)
  cases <- list(
    list(quote(LRClustParam(threads = 0)), "'threads' must be a single whole number"),
    list(quote(LRClustParam(threads = 1.5)), "'threads' must be a single whole number"),
    list(quote(LRClustParam(cut.lrcut = NA)), "'cut.lrcut' must be a single TRUE or FALSE"),
    list(quote(LRClustParam(resolution = -1)), "'resolution' must be a single finite number")
  )
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_error(LRClustParam(cut.lrcut = TRUE, cut.dynamic = TRUE),
               "'cut.dynamic' and 'cut.lrcut' must not both be TRUE")
  changes <- list(
    list("threads", 0, "'threads' must be NULL or a single whole number"),
    list("threads", c(1, 2), "'threads' must be NULL or a single whole number"),
    list("resolution", -1, "'resolution' must be NULL or a single finite number"),
    list("resolution", NaN, "'resolution' must be NULL or a single finite number"),
    list("cut.lrcut", NA, "'cut.lrcut' must be a single TRUE or FALSE")
  )
  for (change in changes) {
    param <- LRClustParam()
    expect_error(param[[change[[1]]]] <- change[[2]], change[[3]], info = change[[1]])
  }
  param <- LRClustParam()
  param[["threads"]] <- 2
  expect_identical(param[["threads"]], 2)
})
