# Trees with heights for drawing: the merges stay, the heights change as
# documented, and the drawing tools take the result.

# Items under each merge, by walking the merges below it.
leavesUnder <- function(merge) {
  under <- vector("list", nrow(merge))
  walk <- function(i) {
    unlist(lapply(merge[i, ], function(j) if (j < 0) -j else walk(j)))
  }
  for (i in seq_len(nrow(merge))) under[[i]] <- walk(i)
  under
}

# Merges directly below merge i.
childMerges <- function(merge, i) merge[i, merge[i, ] > 0]

# For every pair (merge, merge it joins): is the first at least as high?
monotonePairs <- function(tree) {
  unlist(lapply(seq_len(nrow(tree$merge)), function(i) {
    tree$height[i] >= tree$height[childMerges(tree$merge, i)]
  }))
}

testTrees <- function() {
  years <- sunspotYears()
  set.seed(5)
  ties <- matrix(rep(c(1, 2, 2, 3, 5), each = 8) * c(1, 0, 1, 1), 40, 6)
  list(
    sunspots = lrclust(years, reorder = TRUE, threads = 2),
    gaussian = lrclust(years, zi = FALSE, threads = 2),
    ties = lrclust(ties, threads = 2),
    # A tree with inversions from stats.
    centroid = stats::hclust(stats::dist(years)^2, method = "centroid")
  )
}

test_that("the merges stay and the heights are the documented transforms", {
  for (name in names(testTrees())) {
    tree <- testTrees()[[name]]
    under <- leavesUnder(tree$merge)
    values <- lengths(under) * (if (is.null(tree$perItem)) 1 else tree$perItem)
    ratio <- tree$height / values
    expected <- list(
      rank = vapply(tree$height, function(h) sum(unique(tree$height) <= h), numeric(1)),
      sqrt = sqrt(tree$height),
      # The largest ratio of the merge and of every merge below it.
      perObservation = vapply(seq_along(under), function(i) {
        max(ratio[vapply(under, function(u) all(u %in% under[[i]]), logical(1))])
      }, numeric(1))
    )
    for (scale in names(expected)) {
      info <- paste(name, scale)
      scaled <- rescaleHeights(tree, scale)
      expect_s3_class(scaled, "hclust", exact = TRUE)
      for (part in c("merge", "order", "labels")) {
        expect_identical(scaled[[part]], tree[[part]], info = paste(info, part))
      }
      expect_identical(scaled$heightScale, scale, info = info)
      expect_equal(scaled$height, expected[[scale]], tolerance = 1e-14, info = info)
      expect_identical(stats::cutree(scaled, k = 1:6), stats::cutree(tree, k = 1:6), info = info)
    }
  }
})

test_that("rank and square root keep every comparison; the loss per observation is monotone", {
  trees <- testTrees()
  expect_false(all(monotonePairs(trees$centroid)))
  for (name in names(trees)) {
    tree <- trees[[name]]
    for (scale in c("rank", "sqrt")) {
      scaled <- rescaleHeights(tree, scale)
      expect_identical(monotonePairs(scaled), monotonePairs(tree), info = paste(name, scale))
      expect_identical(outer(scaled$height, scaled$height, "<"),
                       outer(tree$height, tree$height, "<"), info = paste(name, scale))
    }
    expect_true(all(monotonePairs(rescaleHeights(tree, "perObservation"))), info = name)
  }
  # The ratio itself is not monotone on the sunspot tree: the lift matters.
  tree <- trees$sunspots
  values <- lengths(leavesUnder(tree$merge)) * tree$perItem
  raw <- tree
  raw$height <- tree$height / values
  expect_false(all(monotonePairs(raw)))
})

test_that("a tree for drawing is not taken for a likelihood-ratio tree", {
  tree <- lrclust(sunspotYears(), threads = 2)
  scaled <- rescaleHeights(tree, "rank")
  expect_match(scaled$method, "likelihood ratio, heights: rank", fixed = TRUE)
  expect_error(lrcut(scaled), "'tree' must be a tree returned by lrclust\\(\\)")
  expect_r_error(rescaleHeights(tree$merge), "'tree' must be an object of class \"hclust\"")
  for (scale in list("log", c("sqrt", "rank"), NA_character_, 2)) {
    expect_r_error(rescaleHeights(tree, scale),
                   "^'scale' must be one of \"sqrt\", \"rank\" or \"perObservation\"",
                   info = deparse(scale))
  }
  expect_r_error(rescaleHeights(tree, "log"), "\"perObservation\", not \"log\"$")
})

test_that("plot, pheatmap and ComplexHeatmap draw the rescaled tree in its order", {
  years <- sunspotYears()
  tree <- lrclust(years, reorder = TRUE, threads = 2)
  for (scale in c("rank", "sqrt", "perObservation")) {
    scaled <- rescaleHeights(tree, scale)
    expect_silent(drawn(plot(scaled, labels = FALSE)))
    dendrogram <- stats::as.dendrogram(scaled)
    expect_identical(order.dendrogram(dendrogram), tree$order, info = scale)
    expect_equal(attr(dendrogram, "height"), max(scaled$height), info = scale)
  }
  needPackage("pheatmap")
  scaled <- rescaleHeights(tree, "sqrt")
  shown <- drawn(pheatmap::pheatmap(years, cluster_rows = scaled, cluster_cols = FALSE,
                                    silent = TRUE))
  expect_identical(shown$tree_row$order, tree$order)
  expect_identical(shown$tree_row$height, scaled$height)
  needPackage("ComplexHeatmap")
  heatmap <- ComplexHeatmap::Heatmap(years, cluster_rows = stats::as.dendrogram(scaled),
                                     cluster_columns = FALSE)
  drawnHeatmap <- drawn(ComplexHeatmap::draw(heatmap))
  expect_identical(ComplexHeatmap::row_order(drawnHeatmap), tree$order)
})
