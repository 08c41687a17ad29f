# lrclust(): argument checks, the forms of input it takes, and the hclust
# object it returns.

# Eight items of four small counts, exact zeros and an all-zero item.
counts <- matrix(c(0, 1, 2, 0,
                   3, 0, 0, 1,
                   0, 0, 0, 0,
                   1, 1, 2, 0,
                   5, 4, 0, 6,
                   0, 2, 2, 0,
                   1, 0, 3, 1,
                   4, 6, 5, 0), ncol = 4, byrow = TRUE)

test_that("bad arguments are plain R errors naming the argument", {
  # 3e9 cells, one of them stored; built from its slots, as sparseMatrix()
  # would take seconds over the row count. Its size is no limit, its items'
  # memory is.
  sparseHuge <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
                             i = 0L, p = c(0L, 1L, 1L, 1L), x = 1, Dim = c(1000000000L, 3L))
  sparseNA <- Matrix::Matrix(counts, sparse = TRUE)
  sparseNA@x[2] <- NA
  sparseHugeValue <- Matrix::Matrix(counts[1:3, ], sparse = TRUE)
  sparseHugeValue@x[1] <- -2e153
  cases <- list(
    list(quote(lrclust(letters, perItem = 2)), "'x' must be a numeric"),
    list(quote(lrclust(as.list(1:4), perItem = 2)), "'x' must be a numeric"),
    list(quote(lrclust(matrix(letters[1:4], 2))), "'x' must be a numeric"),
    list(quote(lrclust(complex(4), perItem = 2)), "'x' must be a numeric"),
    list(quote(lrclust(factor(1:4), perItem = 2)), "'x' must be a numeric"),
    list(quote(lrclust(data.frame(a = 1:2, b = c("u", "v")))), "'x' must have numeric columns"),
    list(quote(lrclust(c(1, NA, 3, 4), perItem = 2)), "'x' must not contain NA"),
    list(quote(lrclust(c(1, NaN, 3, 4), perItem = 2)), "'x' must not contain NA"),
    list(quote(lrclust(matrix(c(1, Inf, 3, 4), 2))), "'x' must not contain NA"),
    list(quote(lrclust(matrix(c(1, -Inf, 3, 4), 2))), "'x' must not contain NA"),
    # Sums of squares of these overflow: every distance would be NaN.
    list(quote(lrclust(matrix(c(1e200, 2, 3, 4), 2))),
         "'x' must not contain values of magnitude 3.35e\\+153 or more: with 4 values in all"),
    list(quote(lrclust(c(-2e154, 2, 3, 4), perItem = 2)), "sqrt\\(.Machine\\$double.xmax / \\(4 \\* 4\\)\\)"),
    list(quote(lrclust(sparseHugeValue)), "magnitude 1.94e\\+153 or more: with 12 values"),
    list(quote(lrclust(c(1L, NA, 3L, 4L), perItem = 2)), "'x' must not contain NA"),
    list(quote(lrclust(data.frame(a = c(1, NA), b = 1:2))), "'x' must not contain NA"),
    list(quote(lrclust(sparseNA)), "'x' must not contain NA"),
    list(quote(lrclust(matrix(1:3, 1))), "'x' must hold at least 2 items"),
    list(quote(lrclust(numeric(0), perItem = 1)), "'x' must hold at least 2 items"),
    list(quote(lrclust(c(1, 2, 3), perItem = 3)), "'x' must hold at least 2 items"),
    list(quote(lrclust(matrix(0, 3, 0))), "'x' must have at least one column"),
    list(quote(lrclust(c(1, 2, 3))), "'perItem' is required"),
    list(quote(lrclust(1:6, perItem = 1.5)), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = 0)), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = -2)), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = c(2, 3))), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = "2")), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = NA)), "'perItem' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = NA_real_)), "'perItem' must be a single whole number"),
    list(quote(lrclust(matrix(1:6, 2), perItem = 2)),
         "'perItem' \\(2\\) must equal ncol\\(x\\) \\(3\\)"),
    list(quote(lrclust(sparseNA, perItem = 3)),
         "'perItem' \\(3\\) must equal ncol\\(x\\) \\(4\\)"),
    list(quote(lrclust(1:7, perItem = 2)),
         "length\\(x\\) \\(7\\) must be a multiple of 'perItem' \\(2\\)"),
    list(quote(lrclust(sparseHuge, diss = "matrix")),
         "clustering 1000000000 items needs about [0-9.]+ TB"),
    list(quote(lrclust(sparseHuge)), "clustering 1000000000 items needs about [0-9.]+ GB"),
    list(quote(lrclust(counts, zi = "yes")), "'zi' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, zi = NA)), "'zi' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, zi = 1)), "'zi' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, zi = c(TRUE, FALSE))), "'zi' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, reorder = logical(0))), "'reorder' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, reorder = "TRUE")), "'reorder' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, progress = NA)), "'progress' must be a single TRUE or FALSE"),
    list(quote(lrclust(counts, progress = 0L)), "'progress' must be a single TRUE or FALSE")
  )
  for (case in cases) {
    expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("dissimilarities are refused with the reason, whichever function gets them", {
  x <- matrix(c(1, 2, 4, 8, 9, 3, 0, 5, 5, 1), 5)
  d <- dist(x)
  file <- tempfile()
  tree <- lrclust(x, diss = "none", threads = 2)
  # A dist object, one made by hand (as cluster::daisy() classes it), and
  # one carrying the dimensions of a matrix.
  forms <- list(d, structure(as.vector(d), Size = 5L, class = c("dissimilarity", "dist")),
                structure(as.matrix(d), class = "dist"))
  calls <- list(function(v) lrclust(v), function(v) lrclust(v, perItem = 2),
                function(v) itemStats(v), function(v) wardMixture(v, 2),
                function(v) lrcut(tree, v), function(v) writeItems(v, file))
  for (form in forms) {
    for (call in calls) {
      expect_r_error(call(form), paste0("^'x' is a \"dist\" object \\(dissimilarities.*\\), but ",
                                        "the clustering works on the data, not on ",
                                        "dissimilarities.*Give the matrix the dissimilarities ",
                                        "were computed from"),
                     info = deparse(body(call)))
    }
  }
  expect_r_error(lrclust(d), "\\(dissimilarities between 5 items\\), but")
  expect_false(file.exists(file))
})

test_that("matrix, vector, data frame and sparse matrix give the same tree", {
  vec <- as.vector(t(counts))
  forms <- list(
    integer = matrix(as.integer(counts), nrow(counts)),
    vector = vec,
    integerVector = as.integer(vec),
    dataFrame = as.data.frame(counts),
    mixedDataFrame = data.frame(a = as.integer(counts[, 1]), b = counts[, 2],
                                c = counts[, 3], d = counts[, 4]),
    sparse = Matrix::Matrix(counts, sparse = TRUE),
    sparseByTriplets = Matrix::sparseMatrix(i = row(counts)[counts != 0],
                                            j = col(counts)[counts != 0],
                                            x = counts[counts != 0], dims = dim(counts))
  )
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(TRUE, FALSE)) {
      expected <- tree_parts(lrclust(counts, zi = zi, reorder = reorder))
      for (form in names(forms)) {
        perItem <- if (is.null(dim(forms[[form]]))) 4 else NULL
        tree <- lrclust(forms[[form]], perItem = perItem, zi = zi, reorder = reorder)
        expect_identical(tree_parts(tree), expected, info = form)
        expect_identical(tree$perItem, 4L, info = form)
      }
    }
  }
  # Logical values count as 0 and 1.
  flags <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE), 3)
  expect_identical(tree_parts(lrclust(flags)), tree_parts(lrclust(flags + 0)))
  expect_identical(tree_parts(lrclust(as.data.frame(flags))), tree_parts(lrclust(flags + 0)))
})

test_that("lrclust returns the entry point's results as an hclust object", {
  vec <- as.vector(t(counts))
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(TRUE, FALSE)) {
      tree <- lrclust(counts, zi = zi, reorder = reorder, resolution = 0, diss = "matrix")
      raw <- cpp_hclust(vec, 8L, 4L, zi, reorder)
      expect_identical(tree_parts(tree), raw[c("merge", "height", "order", "diss")])
      expect_identical(raw, ref_cluster(vec, 8L, 4L, zi, reorder))
      expect_identical(names(tree), c("merge", "height", "order", "labels", "method", "call",
                                      "dist.method", "diss", "perItem", "threads", "resolution",
                                      "itemSums"))
      # Eight items are work for one thread.
      expect_identical(tree$threads, 1L)
      expect_identical(class(tree), "hclust")
      expect_type(tree$method, "character")
      expect_type(tree$dist.method, "character")
      expect_null(tree$labels)
      expect_identical(attributes(tree$diss), list(dim = c(8L, 8L)))
    }
  }
  # The call records the resolution chosen for the counts.
  expect_identical(lrclust(counts, reorder = TRUE)$call,
                   quote(lrclust(x = counts, reorder = TRUE, resolution = 1)))
  expect_identical(lrclust(counts, resolution = 0)$call, quote(lrclust(x = counts, resolution = 0)))
  expect_false(identical(lrclust(counts, zi = TRUE)$method, lrclust(counts, zi = FALSE)$method))
})

test_that("negative heights and dissimilarities are reported as 0, the entry point's kept", {
  # Three orders of one item's values: rounding leaves -8.9e-16 where the
  # loss is 0.
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(FALSE, TRUE)) {
      raw <- cpp_hclust(permutedCopies, 3L, 4L, zi, reorder)
      expect_identical(raw, ref_cluster(permutedCopies, 3L, 4L, zi, reorder))
      expect_true(any(raw$height < 0))
      tree <- lrclust(permutedCopies, perItem = 4, zi = zi, reorder = reorder, diss = "matrix")
      expect_identical(tree$height, negativeAsZero(raw$height))
      expect_identical(tree$diss, negativeAsZero(raw$diss))
      # The merges and the order come from the literal values.
      expect_identical(tree$merge, raw$merge)
      expect_identical(tree$order, raw$order)
      expect_false(is.unsorted(tree$height))
      expect_identical(stats::cutree(tree, h = 1e-12), c(1L, 1L, 1L))
    }
  }
  expect_true(any(cpp_hclust(permutedCopies, 3L, 4L, TRUE)$diss < 0))
})

test_that("values within an item are exchangeable", {
  set.seed(4)
  whole <- matrix(rnbinom(30 * 10, mu = rep(c(0.5, 3, 12), each = 10), size = 1), 30)
  tree <- lrclust(whole, reorder = TRUE)
  # Shuffled within each row, or the columns all alike: the same statistics
  # (sums of whole numbers are exact), the same tree.
  shuffled <- t(apply(whole, 1, sample))
  for (x in list(shuffled, whole[, sample(10)])) {
    for (zi in c(TRUE, FALSE)) {
      expect_identical(tree_parts(lrclust(x, zi = zi, reorder = TRUE)),
                       tree_parts(lrclust(whole, zi = zi, reorder = TRUE)))
    }
  }
  # Two rows that never share a non-zero column but have the same values
  # are at distance 0: co-occurrence plays no part.
  apart <- rbind(c(3, 5, 4, 0, 0, 0), c(0, 0, 0, 4, 3, 5), c(1, 0, 9, 0, 2, 7))
  expect_identical(lrclust(apart, diss = "matrix")$diss[1, 2], 0)
  expect_gt(lrclust(apart, diss = "matrix")$diss[1, 3], 0)
})

test_that("row names become labels and dimnames of diss", {
  named <- counts
  rownames(named) <- paste0("item", 1:8)
  framed <- as.data.frame(counts, row.names = rownames(named))
  sparse <- Matrix::Matrix(named, sparse = TRUE)
  for (x in list(named, framed, sparse)) {
    tree <- lrclust(x, diss = "matrix")
    expect_identical(tree$labels, rownames(named))
    expect_identical(dimnames(tree$diss), list(rownames(named), rownames(named)))
    expect_identical(tree_parts(tree), tree_parts(lrclust(counts, diss = "matrix")))
  }
  expect_null(lrclust(as.data.frame(counts))$labels)
})

test_that("the caller's data are left alone", {
  named <- counts
  rownames(named) <- letters[1:8]
  inputs <- list(named, as.data.frame(named), Matrix::Matrix(named, sparse = TRUE),
                 as.vector(t(named)))
  for (x in inputs) {
    copy <- deep_copy(x)
    lrclust(x, perItem = if (is.null(dim(x))) 4 else NULL, reorder = TRUE)
    expect_identical(x, copy)
  }
})

test_that("trees work with R's hclust tools", {
  # Single values 100, 100, 101, 150 (no zeros, Gaussian criterion): after
  # the equal pair, 101 and 150 join at 2 log(24.5) + 80, and the two pairs
  # then join lower, at about 85.88.
  inverted <- lrclust(matrix(c(100, 100, 101, 150), ncol = 1,
                             dimnames = list(c("a", "b", "c", "d"), NULL)), zi = FALSE,
                      resolution = 0)
  expect_equal(inverted$height,
               c(0, 2 * log(24.5) + 80, 2 * log(462.6875) + 80 - 2 * log(24.5)),
               tolerance = 1e-12)
  expect_error(cutree(inverted, h = 50), "not sorted", class = "simpleError")
  expect_identical(cutree(inverted, k = 2), c(a = 1L, b = 1L, c = 2L, d = 2L))

  items <- matrix(c(1, 2, 3, 10, 11, 0, 0, 0, 50, 51), ncol = 2, byrow = TRUE,
                  dimnames = list(paste0("i", 1:5), NULL))
  expect_false(is.unsorted(ref_cluster(as.vector(t(items)), 5, 2, TRUE, FALSE)$height))
  tree <- lrclust(items, reorder = TRUE)
  pdf(file.path(tempdir(), "lrclust-plots.pdf"))
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(tree))
  expect_silent(plot(inverted, hang = -1))
  rect <- rect.hclust(tree, k = 2)
  expect_identical(sort(unlist(lapply(rect, names))), rownames(items))
  groups <- cutree(tree, k = 3)
  expect_identical(names(groups), rownames(items))
  expect_identical(sort(unique(unname(groups))), 1:3)
  expect_identical(cutree(tree, h = max(tree$height) + 1), setNames(rep(1L, 5), rownames(items)))

  dend <- as.dendrogram(tree)
  expect_identical(attr(dend, "members"), 5L)
  expect_identical(labels(dend), rownames(items)[tree$order])
  expect_equal(attr(dend, "height"), max(tree$height))
  turned <- reorder(dend, wts = 5:1)
  expect_setequal(labels(turned), rownames(items))

  coph <- cophenetic(tree)
  expect_s3_class(coph, "dist")
  expect_identical(attr(coph, "Size"), 5L)
  # Without inversions the last merge is the highest.
  expect_equal(max(coph), max(tree$height))

  heat <- heatmap(items, Rowv = dend, Colv = NA, scale = "none")
  expect_setequal(heat$rowInd, 1:5)
})

test_that("treeSummary reports items, criterion, heights, inversions and cluster sizes", {
  inverted <- lrclust(matrix(c(100, 100, 101, 150), ncol = 1), zi = FALSE, resolution = 0)
  s <- treeSummary(inverted, k = c(2, 9, 0))
  expect_s3_class(s, "treeSummary")
  expect_identical(s$items, 4L)
  expect_identical(s$perItem, 1L)
  expect_identical(s$method, inverted$method)
  expect_identical(s$heightRange, range(inverted$height))
  expect_identical(s$inversions, 1L)
  expect_identical(s$sizes, list("2" = c(2L, 2L)))
  out <- capture.output(res <- withVisible(print(s)))
  expect_false(res$visible)
  expect_identical(res$value, s)
  expect_match(out, "4 items of 1 observations", all = FALSE)
  expect_match(out, "criterion: Gaussian likelihood ratio", all = FALSE)
  expect_match(out, "1 of 3 merges are inversions", all = FALSE)
  expect_match(out, "cluster sizes at k = 2: 2 2", all = FALSE)

  # Inversions counted independently: merges below some earlier merge.
  tree <- lrclust(counts, zi = TRUE, resolution = 0)
  heights <- ref_cluster(as.vector(t(counts)), 8, 4, TRUE, FALSE)$height
  inversions <- sum(vapply(seq_along(heights)[-1],
                           function(s) any(heights[seq_len(s - 1)] > heights[s]), logical(1)))
  s <- treeSummary(tree, k = 3:2)
  expect_identical(s$inversions, inversions)
  expect_identical(names(s$sizes), c("2", "3"))
  expect_identical(s$sizes[["3"]], tabulate(cutree(tree, k = 3)))
  expect_match(capture.output(print(s)), sprintf("%d of 7 merges are inversions", inversions),
               all = FALSE)

  # Any hclust tree, without perItem or method.
  plain <- hclust(dist(counts))
  plain$method <- NULL
  s <- treeSummary(plain, k = 2)
  expect_identical(s$perItem, NA_integer_)
  expect_identical(s$method, NA_character_)
  expect_match(capture.output(print(s))[1], "^Hierarchical clustering of 8 items$")

  expect_r_error(treeSummary(list(merge = 1)), "'tree' must be an object of class \"hclust\"")
  expect_r_error(treeSummary(tree, k = "2"), "'k' must be whole numbers")
})

test_that("a one-dimensional array is taken as a vector", {
  values <- c(0, 1, 2, 0, 3, 0, 0, 1, 5, 4)
  expect_identical(tree_parts(lrclust(array(values, 10), perItem = 2)),
                   tree_parts(lrclust(values, perItem = 2)))
})
