# Inputs whose sums of squares could overflow are refused with the bound;
# items whose one-pass variance cancels are named in a warning, and the
# results stay those of the formula.

test_that("values whose sums of squares could overflow are refused, the bound stated", {
  # The pooled sums of squares of a cluster reach (values in all) * M^2,
  # and the Ward mixture's deviations 4 times that: these overflowed.
  expect_identical(cpp_hclust(c(9e153, -9e153, 9e153, -9e153, 1, 2), 3L, 2L)$height[2], Inf)
  expect_true(is.nan(cpp_hclust(c(1e154, 1e154, 1, 2), 2L, 2L)$height))
  cases <- list(
    list(quote(lrclust(c(1e154, 1e154, 1, 2), perItem = 2)), 4),
    list(quote(lrclust(c(9e153, -9e153, 9e153, -9e153, 1, 2), perItem = 2)), 6),
    list(quote(wardMixture(c(9e153, -9e153, 9e153, -9e153, 1, 2), 2, perItem = 2)), 6),
    list(quote(lrclust(matrix(c(1, 2, 3, -5e153), 2))), 4),
    list(quote(lrclust(Matrix::Matrix(cbind(c(0, 0, 3e153), 0), sparse = TRUE))), 6)
  )
  for (case in cases) {
    bound <- sqrt(.Machine$double.xmax / (4 * case[[2]]))
    e <- expect_r_error(eval(case[[1]]), sprintf("magnitude %s or more: with %d values in all",
                                                  gsub("+", "\\+", sprintf("%.3g", bound), fixed = TRUE),
                                                  case[[2]]), info = deparse(case[[1]]))
  }
  expect_match(conditionMessage(e), "sqrt(.Machine$double.xmax / (4 * 6))", fixed = TRUE)

  # Just below the bound everything stays finite, for the worst signs.
  for (perItem in c(1, 2, 6)) {
    n <- 12
    bound <- sqrt(.Machine$double.xmax / (4 * n))
    x <- rep(c(1, -1), n / 2) * bound * (1 - 1e-12)
    for (zi in c(TRUE, FALSE)) {
      tree <- lrclust(x, perItem = perItem, zi = zi)
      expect_true(all(is.finite(tree$height)), info = paste(perItem, zi))
      expect_true(all(is.finite(tree$diss)), info = paste(perItem, zi))
    }
    for (k in c(1, 2)) {
      mix <- wardMixture(x, k, perItem = perItem)
      expect_true(is.finite(mix$sd) && all(is.finite(mix$mean)), info = paste(perItem, k))
    }
    expect_r_error(lrclust(x * (1 + 1e-9), perItem = perItem), "magnitude")
  }
})

# One-pass variance as the engines compute it: sequential double sums of the
# values and of their squares.
onePassVariance <- function(v) {
  k <- length(v)
  mean <- Reduce(`+`, v) / k
  Reduce(`+`, v * v) / k - mean * mean
}

test_that("the error bound of the one-pass variance holds", {
  # Small counts plus an offset: the variance is that of the counts, known
  # exactly; the one-pass formula's error must stay within the bound.
  set.seed(2)
  for (trial in 1:300) {
    k <- sample(2:40, 1)
    counts <- rpois(k, sample(c(1, 5, 50), 1))
    if (length(unique(counts)) < 2) next
    offset <- 10^runif(1, 2, 9)
    exact <- mean((counts - mean(counts))^2)
    v <- onePassVariance(counts + offset)
    bound <- Korvanthel:::varianceErrorBound(k, mean(counts) + offset, exact)
    expect_lte(abs(v - exact) / exact, bound, label = sprintf("k %d, offset %g", k, offset))
  }
})

test_that("items whose variance cancels are named in a warning, results unchanged", {
  set.seed(3)
  counts <- matrix(rpois(10 * 12, 2), 10, dimnames = list(paste0("g", 1:10), NULL))
  expect_no_warning(lrclust(counts))
  expect_no_warning(wardMixture(counts, 2))
  for (offset in c(1e6, 1e8)) {
    shifted <- counts + offset
    w <- expect_warning(tree <- lrclust(shifted, resolution = 0), class = "varianceCancellation")
    expect_match(conditionMessage(w), "lrclust: the variance of the non-zero values of 10 items (g1, g2, g3, ...)",
                 fixed = TRUE)
    expect_match(conditionMessage(w), "more than 0.1 %", fixed = TRUE)
    expect_identical(w$items, 1:10)
    raw <- cpp_hclust(as.vector(t(shifted)), 10L, 12L)
    expect_identical(tree$merge, raw$merge)
    expect_identical(tree$height, negativeAsZero(raw$height))
    expect_warning(wardMixture(shifted, 2), "^wardMixture: the variance of the values of 10 items",
                   class = "varianceCancellation")
  }
  # Adding 1e6 changes the merges: the warning is due.
  expect_false(identical(lrclust(counts)$merge,
                         suppressWarnings(lrclust(counts + 1e6))$merge))
})

test_that("the items flagged are those whose bound exceeds the tolerance", {
  # Items: counts at growing offsets, constant items (no variance to lose),
  # few non-zero values, zeros among large values (cancel only when the
  # zeros are left out, as lrclust leaves them).
  set.seed(4)
  rows <- list()
  for (offset in c(0, 1e3, 1e5, 3e5, 1e6, 1e8)) rows[[length(rows) + 1]] <- rpois(12, 3) + offset
  rows <- c(rows, list(rep(5.1, 12), rep(7, 12), c(1e9, rep(0, 11)), c(1e9, 1e9 + 1, rep(0, 10)),
                       c(rep(1e8, 6) + rpois(6, 2), rep(0, 6)), rep(1e8 + 0.3, 12),
                       c(rep(0.1, 9), 0, 0, 0)))
  x <- do.call(rbind, rows)
  # The accurate moments, from R's two-pass var() on each item's values.
  flaggedBy <- function(zerosApart) {
    which(apply(x, 1, function(v) {
      if (zerosApart) v <- v[v != 0]
      k <- length(v)
      if (k < 2) return(FALSE)
      var <- stats::var(v) * (k - 1) / k
      length(unique(v)) > 1 &&
        (3 * k + 3) * .Machine$double.eps / 2 * (1 + mean(v)^2 / var) > 1e-3
    }))
  }
  expected <- flaggedBy(TRUE)
  expect_identical(expected, c(5L, 6L, 10L, 11L))
  w <- expect_warning(lrclust(x), class = "varianceCancellation")
  expect_identical(w$items, expected)
  w <- expect_warning(lrclust(Matrix::Matrix(x, sparse = TRUE)), class = "varianceCancellation")
  expect_identical(w$items, expected)
  # Zeros are ordinary values for Ward: the items with zeros have large
  # variances there.
  expect_identical(flaggedBy(FALSE), c(5L, 6L))
  w <- expect_warning(wardMixture(x, 2), class = "varianceCancellation")
  expect_identical(w$items, flaggedBy(FALSE))
  w <- expect_warning(wardMixture(Matrix::Matrix(x, sparse = TRUE), 2), class = "varianceCancellation")
  expect_identical(w$items, flaggedBy(FALSE))
  # A stored zero of a sparse matrix is a zero.
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  sparse@x[sparse@x == 3] <- 0
  dense <- x
  dense[dense == 3] <- 0
  w <- expect_warning(lrclust(sparse), class = "varianceCancellation")
  wDense <- expect_warning(lrclust(dense), class = "varianceCancellation")
  expect_identical(w$items, wDense$items)
})
