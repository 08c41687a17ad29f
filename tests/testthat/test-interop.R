# The tree lrclust() returns, as it is, in the tools R users draw, cut and
# read trees with: base graphics, pheatmap, ggdendro, ComplexHeatmap,
# dendextend and seriation. Each takes the sunspot tree and a tree of genes
# of a single-cell-like table.

trees <- function() {
  years <- sunspotYears()
  counts <- simulatedCounts()
  list(
    sunspots = list(data = years, tree = lrclust(years, reorder = TRUE)),
    genes = list(data = as.matrix(counts), tree = lrclust(counts, reorder = TRUE))
  )
}

test_that("the tree is of class hclust alone, as tools that test class(x) == 'hclust' need", {
  for (case in trees()) {
    expect_identical(class(case$tree), "hclust")
    expect_true(class(case$tree) == "hclust")
    expect_identical(case$tree$labels, rownames(case$data))
  }
})

test_that("pheatmap draws the data with the tree's rows", {
  needPackage("pheatmap")
  for (case in trees()) {
    out <- drawn(pheatmap::pheatmap(case$data, cluster_rows = case$tree, cluster_cols = FALSE,
                                    silent = TRUE))
    expect_identical(out$tree_row$order, case$tree$order)
    expect_identical(out$tree_row$merge, case$tree$merge)
  }
})

test_that("ggdendro draws the tree with its leaves in the tree's order", {
  needPackage("ggdendro")
  for (case in trees()) {
    plot <- ggdendro::ggdendrogram(case$tree)
    expect_s3_class(plot, "ggplot")
    expect_silent(drawn(print(plot)))
    leaves <- ggdendro::dendro_data(case$tree)$labels
    expect_identical(as.character(leaves$label), case$tree$labels[case$tree$order])
  }
})

test_that("ComplexHeatmap takes the tree for its rows", {
  needPackage("ComplexHeatmap")
  for (case in trees()) {
    heat <- ComplexHeatmap::Heatmap(case$data, cluster_rows = case$tree, cluster_columns = FALSE,
                                    show_row_names = FALSE)
    drawnHeat <- drawn(ComplexHeatmap::draw(heat))
    expect_identical(ComplexHeatmap::row_order(drawnHeat), case$tree$order)
  }
})

test_that("dendextend colours k branches, and the leaves as cutree(k = ) groups them", {
  needPackage("dendextend")
  for (case in trees()) {
    for (k in c(2, 5)) {
      coloured <- dendextend::color_branches(case$tree, k = k)
      colours <- dendextend::get_leaves_branches_col(coloured)
      expect_length(unique(colours), k)
      groups <- stats::cutree(case$tree, k = k)[case$tree$order]
      # One colour per group: the two partitions match one to one.
      expect_identical(nrow(unique(data.frame(colours, groups))), as.integer(k))
    }
  }
})

test_that("seriation reads the tree's order and permutes the data by it", {
  needPackage("seriation")
  for (case in trees()) {
    expect_identical(unname(seriation::get_order(case$tree)), case$tree$order)
    permuted <- seriation::permute(case$data, seriation::ser_permutation(
      case$tree, seriation::ser_permutation_vector(seq_len(ncol(case$data)))))
    expect_identical(permuted, case$data[case$tree$order, ])
  }
})

test_that("base graphics and cutree(h = ) work on trees without inversions", {
  for (case in trees()) {
    tree <- case$tree
    expect_identical(treeSummary(tree)$inversions, 0L)
    drawn({
      expect_silent(plot(tree, labels = FALSE))
      boxes <- stats::rect.hclust(tree, k = 3)
    })
    expect_identical(sort(unname(lengths(boxes))),
                     sort(as.vector(table(stats::cutree(tree, k = 3)))))
    # A cut just above a merge height leaves one cluster more than there
    # are merges above it.
    for (step in c(length(tree$height) - 1, length(tree$height) - 4)) {
      h <- tree$height[step]
      groups <- stats::cutree(tree, h = h)
      expect_identical(max(groups), 1L + sum(tree$height > h))
      expect_identical(groups, stats::cutree(tree, k = max(groups)))
    }
    dend <- stats::as.dendrogram(tree)
    expect_identical(labels(dend), tree$labels[tree$order])
    drawn(heat <- stats::heatmap(case$data, Rowv = dend, Colv = NA, scale = "none"))
    expect_identical(heat$rowInd, tree$order)
  }
})
