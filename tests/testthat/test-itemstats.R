# The numbers the criterion sees of each item, against a literal computation
# from the values of every row.

# The engine's one-pass moments of the non-zero values of each row, the
# sums added up in plain double arithmetic in the order of the values.
literalItemStats <- function(x) {
  rows <- lapply(seq_len(nrow(x)), function(i) as.double(x[i, ]))
  one <- function(v) {
    k <- sum(v != 0)
    s <- Reduce(`+`, v[v != 0], 0)
    q <- Reduce(`+`, v[v != 0] * v[v != 0], 0)
    mean <- if (k) s / k else NA_real_
    variance <- if (k) max(q / k - mean * mean, 0) else NA_real_
    c(values = length(v), zeros = length(v) - k, detection = k / length(v), mean = mean,
      variance = variance)
  }
  as.data.frame(do.call(rbind, lapply(rows, one)))
}

# The two-pass moments of the non-zero values: what the one-pass ones
# approximate.
twoPassMoments <- function(x) {
  t(apply(x, 1, function(v) {
    v <- v[v != 0]
    if (!length(v)) return(c(mean = NA, variance = NA))
    c(mean = mean(v), variance = mean((v - mean(v))^2))
  }))
}

# Rows chosen to reach the corners: all zeros, one non-zero value, equal
# non-zero values, negative values and -0, tenths whose one-pass variance
# is rounding residue, a large offset, and counts.
awkwardRows <- function() {
  set.seed(3)
  rbind(rep(0, 6), c(0, 0, 5, 0, 0, 0), c(2, 0, 2, 2, 0, 2), c(-1.5, 0, 2, -0, 7, -3),
        rep(0.1, 6), 1e6 + c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6), rpois(6, 3),
        matrix(round(rnorm(6 * 20) * (runif(6 * 20) > 0.4), 2), 20, 6))
}

test_that("itemStats gives the one-pass moments of the non-zero values bit for bit", {
  x <- awkwardRows()
  stats <- itemStats(x)
  expect_s3_class(stats, c("itemStats", "data.frame"), exact = TRUE)
  expect_identical(names(stats), c("values", "zeros", "detection", "mean", "variance"))
  reference <- literalItemStats(x)
  for (column in names(reference)) {
    expect_identical(as.double(stats[[column]]), reference[[column]], info = column)
  }
  # And close to the two-pass moments.
  twoPass <- twoPassMoments(x)
  expect_equal(stats$mean, twoPass[, "mean"], tolerance = 1e-12)
  expect_equal(stats$variance[-6], twoPass[-6, "variance"], tolerance = 1e-9)
  expect_identical(stats$variance[2:3], c(0, 0))
  expect_true(all(is.na(unlist(stats[1, c("mean", "variance")]))))
})

test_that("itemStats gives the same numbers for every form of the data", {
  needPackage("Matrix")
  x <- awkwardRows()
  rownames(x) <- sprintf("item%02d", seq_len(nrow(x)))
  stats <- itemStats(x)
  expect_identical(rownames(stats), rownames(x))
  unnamed <- stats
  rownames(unnamed) <- NULL
  counts <- matrix(rpois(40 * 9, 1), 40, 9)
  forms <- list(
    "data frame" = list(as.data.frame(x), stats),
    "vector and perItem" = list(as.vector(t(x)), unnamed, 6L),
    dgCMatrix = list(Matrix::Matrix(x, sparse = TRUE), stats),
    dgRMatrix = list(methods::as(Matrix::Matrix(x, sparse = TRUE), "RsparseMatrix"), stats),
    dgTMatrix = list(methods::as(Matrix::Matrix(x, sparse = TRUE), "TsparseMatrix"), stats),
    dgeMatrix = list(Matrix::Matrix(x, sparse = FALSE), stats),
    "logical matrix" = list(x != 0, itemStats(1 * (x != 0))),
    lgCMatrix = list(Matrix::Matrix(x != 0, sparse = TRUE), itemStats(1 * (x != 0))),
    ngCMatrix = list(methods::as(Matrix::Matrix(x != 0, sparse = TRUE), "nMatrix"),
                     itemStats(1 * (x != 0))),
    "integer counts" = list(counts, literalItemStats(counts))
  )
  for (name in names(forms)) {
    form <- forms[[name]]
    got <- if (length(form) == 3L) itemStats(form[[1]], perItem = form[[3]]) else itemStats(form[[1]])
    expected <- form[[2]]
    if (!inherits(expected, "itemStats")) {
      class(got) <- "data.frame"
      got$values <- as.double(got$values)
      got$zeros <- as.double(got$zeros)
    }
    expect_identical(got, expected, info = name)
  }
})

test_that("itemStats reads a sparse matrix without changing it and across blocks", {
  needPackage("Matrix")
  set.seed(4)
  # More items than one block of dense values holds, some rows empty.
  x <- Matrix::rsparsematrix(5000, 30, density = 0.05)
  x[17, ] <- 0
  copy <- deep_copy(x)
  stats <- itemStats(x)
  expect_identical(x, copy)
  expect_identical(stats, itemStats(as.matrix(x)))
  expect_identical(as.double(stats$zeros), as.double(30 - Matrix::rowSums(x != 0)))
  expect_true(is.na(stats$mean[17]))
})

test_that("groupStats pools the non-zero values of each group's items", {
  x <- awkwardRows()
  groups <- c("a", "a", "b", "b", NA, "c", rep(c("a", "b", "c", "d"), 5), "d")[seq_len(nrow(x))]
  pooled <- groupStats(x, groups)
  expect_identical(as.character(pooled$group), c("a", "b", "c", "d"))
  for (g in pooled$group) {
    rows <- x[which(groups == g), , drop = FALSE]
    v <- rows[rows != 0]
    row <- pooled[pooled$group == g, ]
    expect_identical(row$items, nrow(rows), info = g)
    expect_equal(row$values, length(rows), info = g)
    expect_equal(row$zeros, sum(rows == 0), info = g)
    expect_equal(row$detection, length(v) / length(rows), info = g)
    expect_equal(row$mean, mean(v), tolerance = 1e-12, info = g)
    expect_equal(row$variance, mean((v - mean(v))^2), tolerance = 1e-9, info = g)
  }
  # From the item statistics the same table; groups given as a factor keep
  # their levels, an empty one included.
  expect_identical(groupStats(itemStats(x), groups), pooled)
  levels <- factor(groups, levels = c("d", "c", "b", "a", "none"))
  byFactor <- groupStats(x, levels)
  expect_identical(as.character(byFactor$group), c("d", "c", "b", "a", "none"))
  expect_identical(byFactor$items[5], 0L)
  expect_true(is.na(byFactor$mean[5]))
  # A group of items without any non-zero value.
  zeros <- groupStats(rbind(0, 0, 1:3), c(1, 1, 2))
  expect_identical(zeros$detection, c(0, 1))
  expect_true(is.na(zeros$mean[1]) && is.na(zeros$variance[1]))
})

test_that("bad arguments give errors that name them", {
  x <- awkwardRows()
  expect_r_error(groupStats(x, 1:3), "'groups' must have one entry per item \\(27\\), not 3")
  expect_r_error(itemStats(letters), "'x' must be a numeric matrix")
  expect_r_error(itemStats(1:10), "'perItem' is required")
  expect_r_error(itemStats(x, perItem = 0), "'perItem' must be")
})
