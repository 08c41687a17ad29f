# The defaults of lrclust(): no dissimilarities unless asked, and the
# resolution of counts for values that are counts.

# Genes of a single-cell table: counts at many levels, some genes whose
# non-zero counts are all 1 (`equal`), as pbmc_small has.
scCounts <- function(genes = 200, cells = 60, equal = 12, seed = 21) {
  set.seed(seed)
  mu <- sort(exp(stats::rnorm(genes, -0.5, 1.3)))
  x <- matrix(stats::rnbinom(genes * cells, mu = mu, size = 1.5), genes, cells,
              dimnames = list(sprintf("g%03d", seq_len(genes)), NULL))
  ones <- round(seq(5, genes / 2, length.out = equal))
  x[ones, ] <- pmin(x[ones, ], 1)
  x[ones, 1:3] <- 1
  others <- setdiff(seq_len(genes), ones)
  x[others, 1:2] <- rep(1:2, each = length(others))
  x
}

# Genes whose non-zero counts are all equal, from the counts themselves.
equalGenes <- function(x) {
  x <- as.matrix(x)
  apply(x, 1, function(v) any(v != 0) && min(v[v != 0]) == max(v[v != 0]))
}

# TRUE when one of the few top branches of the tree is made only of equal
# genes: the branch the guard of the standard deviation puts them on.
equalBranch <- function(tree, equal, k = 2:4) {
  any(vapply(k, function(kk) {
    any(vapply(split(equal, stats::cutree(tree, k = kk)), all, logical(1)))
  }, logical(1)))
}

test_that("the resolution is 1 for counts in every form, 0 for other values", {
  set.seed(1)
  counts <- matrix(stats::rpois(30 * 6, 2), 30, 6)
  decimals <- counts + 0.5
  cases <- list(
    list("dense counts", counts, 1),
    list("integer counts", `storage.mode<-`(counts, "integer"), 1),
    list("a data frame of counts", as.data.frame(counts), 1),
    list("a vector of counts", as.vector(t(counts)), 1, 6),
    list("sparse counts", Matrix::Matrix(counts, sparse = TRUE), 1),
    list("sparse rows", methods::as(Matrix::Matrix(counts, sparse = TRUE), "RsparseMatrix"), 1),
    list("a logical matrix", counts > 1, 1),
    list("a pattern matrix", methods::as(Matrix::Matrix(counts > 1, sparse = TRUE),
                                         "nMatrix"), 1),
    list("-0 is a zero", `[<-`(counts, 1, 1, -0), 1),
    list("decimals", decimals, 0),
    list("one decimal among counts", `[<-`(counts, 7, 3, 2.5), 0),
    list("a negative whole number", `[<-`(counts, 2, 2, -1), 0),
    list("sparse decimals", Matrix::Matrix(`[<-`(counts, 3, 1, 0.25), sparse = TRUE), 0),
    list("Gaussian values", matrix(stats::rnorm(180), 30), 0)
  )
  for (case in cases) {
    tree <- lrclust(case[[2]], perItem = if (length(case) > 3) case[[4]], threads = 1)
    expect_identical(tree$resolution, case[[3]], info = case[[1]])
    expect_identical(tree$call$resolution, case[[3]], info = case[[1]])
    # The same tree as with the resolution given.
    given <- lrclust(case[[2]], perItem = if (length(case) > 3) case[[4]], threads = 1,
                     resolution = case[[3]])
    expect_identical(given[c("merge", "height", "order")], tree[c("merge", "height", "order")],
                     info = case[[1]])
  }
  # Values that are not finite are no counts (lrclust() refuses them).
  for (bad in list(c(1, NA), c(1, NaN), c(1, Inf), c(NA_integer_, 1L), c(TRUE, NA))) {
    items <- list(layout = "dense", values = bad)
    expect_identical(Korvanthel:::detectResolution(items), 0, info = deparse(bad))
  }
  expect_identical(Korvanthel:::detectResolution(list(layout = "dense", values = 2^60)), 1)
  # A resolution given is kept in the call as it was written.
  expect_identical(lrclust(decimals, resolution = 0.5)$call$resolution, 0.5)
})

test_that("the containers' counts get the resolution of counts", {
  needPackage("SingleCellExperiment")
  x <- Matrix::Matrix(scCounts(genes = 60), sparse = TRUE)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = x, logcounts = log1p(x)))
  fromSce <- lrclust(sce, threads = 2)
  expect_identical(fromSce$resolution, 1)
  expect_identical(fromSce[c("merge", "height")], lrclust(x, threads = 2)[c("merge", "height")])
  expect_identical(lrclust(sce, assay = "logcounts", threads = 2)$resolution, 0)
})

test_that("resolution = 0 on counts is the criterion without the term, as the entry point", {
  set.seed(4)
  x <- matrix(stats::rnbinom(25 * 7, mu = 3, size = 1), 25, 7)
  x[1, ] <- c(2, 2, 0, 2, 0, 0, 2)
  for (zi in c(TRUE, FALSE)) {
    raw <- cpp_hclust(as.vector(t(x)), 25L, 7L, zi)
    exact <- lrclust(x, zi = zi, resolution = 0, diss = "matrix", threads = 2)
    expect_identical(exact$merge, raw$merge, info = zi)
    expect_identical(exact$height, negativeAsZero(raw$height), info = zi)
    expect_identical(exact$diss, negativeAsZero(raw$diss), info = zi)
    expect_identical(exact$resolution, 0)
    # The default takes the counts' resolution, which moves the heights.
    byDefault <- lrclust(x, zi = zi, threads = 2)
    expect_identical(byDefault$resolution, 1)
    expect_false(identical(byDefault$height, exact$height), info = zi)
  }
})

test_that("no dissimilarities unless asked for", {
  x <- matrix(c(1, 2, 4, 8, 16, 32, 3, 5, 7, 2, 4, 6), 4)
  tree <- lrclust(x)
  expect_null(tree$diss)
  expect_false("diss" %in% names(tree))
  expect_s3_class(lrclust(x, diss = "dist")$diss, "dist")
  expect_identical(dim(lrclust(x, diss = "matrix")$diss), c(4L, 4L))
})

test_that("print and treeSummary show the resolution the tree was built with", {
  x <- scCounts(genes = 40)
  cases <- list(list(x, "resolution = 1", "resolution: 1 \\(rounding variance 0.08333 added\\)"),
                list(x + 0.5, "resolution = 0", "resolution: 0 \\(values taken as exact\\)"))
  for (case in cases) {
    tree <- lrclust(case[[1]], threads = 2)
    expect_match(capture.output(print(tree)), case[[2]], fixed = TRUE, all = FALSE)
    summary <- treeSummary(tree)
    expect_identical(summary$resolution, tree$resolution)
    expect_match(capture.output(print(summary)), case[[3]], all = FALSE)
  }
  # A tree from elsewhere records none.
  plain <- treeSummary(stats::hclust(stats::dist(x)))
  expect_identical(plain$resolution, NA_real_)
  expect_false(any(grepl("resolution", capture.output(print(plain)))))
})

test_that("on single-cell counts the default call warns of nothing and puts no equal genes apart", {
  cases <- list(list(name = "simulated", x = Matrix::Matrix(scCounts(), sparse = TRUE)))
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    pbmc <- get(utils::data("pbmc_small", package = "SeuratObject", envir = environment()))
    cases[[2]] <- list(name = "pbmc_small", x = pbmc)
  }
  old <- options(Korvanthel.sigmaGuard = NULL)
  on.exit(options(old))
  for (case in cases) {
    counts <- Korvanthel:::asItemMatrix(case$x)
    equal <- equalGenes(counts)
    expect_gte(sum(equal), 10)
    expect_no_warning(tree <- lrclust(case$x, threads = 2))
    expect_identical(tree$resolution, 1, info = case$name)
    expect_false(equalBranch(tree, equal), info = case$name)
    # The guard at work, for contrast: without the term they stand apart.
    exact <- suppressWarnings(lrclust(case$x, threads = 2, resolution = 0))
    expect_true(equalBranch(exact, equal), info = case$name)
  }
})
