# Counts: the rounding variance of a resolution, the warning of the
# standard deviation's guard, and lrcut() on count data.

# Genes of counts at many levels, as in a single-cell table: `equal` genes
# of low level whose non-zero counts are all 1 (pbmc_small has 15 of 230),
# every other gene with a 1 and a 2 at least.
equalCountGenes <- function(genes = 230, equal = 15, cells = 80, seed = 3) {
  set.seed(seed)
  mu <- sort(exp(stats::rnorm(genes, 0, 1.2)))
  x <- matrix(stats::rnbinom(genes * cells, mu = mu, size = 2), genes, cells)
  ones <- seq_len(equal) * 2
  x[ones, ] <- pmin(x[ones, ], 1)
  x[ones, 1:2] <- 1
  x[-ones, 1:2] <- rep(1:2, each = genes - equal)
  list(x = x, equal = seq_len(genes) %in% ones)
}

# The warnings of class "sigmaGuard" an expression raises, and its value.
guardWarnings <- function(expr) {
  old <- options(Korvanthel.sigmaGuard = NULL)
  on.exit(options(old))
  caught <- list()
  value <- withCallingHandlers(expr, sigmaGuard = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = caught)
}

test_that("a resolution adds its rounding variance to every item and the tree follows", {
  set.seed(5)
  x <- matrix(stats::rpois(14 * 6, 1.2), 14, 6)
  x[1, ] <- c(1, 1, 0, 1, 0, 1)
  x[2, ] <- c(0, 2, 0, 0, 0, 0)
  x[3, ] <- c(1, 0, 1, 1, 0, 0)
  x[4, ] <- 0
  cases <- expand.grid(zi = c(TRUE, FALSE), resolution = c(0, 1, 0.5))
  for (i in seq_len(nrow(cases))) {
    zi <- cases$zi[i]
    resolution <- cases$resolution[i]
    info <- sprintf("zi = %s, resolution = %g", zi, resolution)
    st <- ref_allItemStats(as.vector(t(x)), nrow(x), ncol(x))
    if (resolution > 0) {
      st <- lapply(st, function(s) {
        if (s$k > 0L) s$var <- s$var + resolution^2 / 12
        s
      })
    }
    expected <- ref_clusterStats(st, zi, FALSE)
    tree <- suppressWarnings(lrclust(x, zi = zi, resolution = resolution, threads = 2,
                                     diss = "matrix"))
    expect_identical(tree$merge, expected$merge, info = info)
    expect_identical(tree$height, negativeAsZero(expected$height), info = info)
    expect_identical(tree$diss, negativeAsZero(expected$diss), info = info)
    expect_identical(tree$resolution, resolution, info = info)
    sparse <- suppressWarnings(lrclust(Matrix::Matrix(x, sparse = TRUE), zi = zi,
                                       resolution = resolution, threads = 2))
    expect_identical(sparse$merge, tree$merge, info = info)
    expect_identical(sparse$height, tree$height, info = info)
  }
})

test_that("the pooled variance carries the rounding variance: a cluster's is its values' plus it", {
  # Pooling is the weighted mean of the variances plus the spread of the
  # means, so with the constant added to every item each cluster has its
  # values' variance plus the constant. The last merge of two items whose
  # non-zero values are all equal: its height from the pooled variance.
  x <- rbind(c(2, 2, 2, 0), c(5, 5, 0, 0))
  tree <- lrclust(x, resolution = 1)
  pooled <- stats::var(c(2, 2, 2, 5, 5)) * 4 / 5 + 1 / 12
  loglik <- function(values, zeros, variance) {
    k <- length(values)
    n <- k + zeros
    p0 <- zeros / n
    bern <- if (zeros > 0) k * log(1 - p0) + zeros * log(p0) else 0
    bern - k * log(sqrt(variance)) - 0.5 * log(2 * pi) * k - 0.5 * k
  }
  expected <- loglik(c(2, 2, 2), 1, 1 / 12) + loglik(c(5, 5), 2, 1 / 12) -
    loglik(c(2, 2, 2, 5, 5), 3, pooled)
  expect_equal(tree$height, expected, tolerance = 1e-12)
})

test_that("the Ward mixture keeps its clusters and includes the rounding variance in sd", {
  set.seed(8)
  x <- matrix(stats::rpois(40 * 10, rep(c(1, 6), each = 20)), 40, 10)
  plain <- wardMixture(x, 2, threads = 2)
  rounded <- wardMixture(x, 2, threads = 2, resolution = 1)
  expect_identical(rounded$cluster, plain$cluster)
  expect_identical(rounded$nearest, plain$nearest)
  expect_equal(rounded$sd^2, plain$sd^2 + 1 / 12, tolerance = 1e-12)
  expect_r_error(wardMixture(x, 2, resolution = -1), "'resolution' must be a single finite")
})

test_that("items at the guard of the standard deviation warn once, unless a resolution is given", {
  data <- equalCountGenes()
  x <- Matrix::Matrix(data$x, sparse = TRUE)
  equal <- apply(data$x, 1, function(v) min(v[v != 0]) == max(v[v != 0]))
  expect_identical(equal, data$equal)
  plain <- guardWarnings(lrclust(x, threads = 2, resolution = 0))
  expect_length(plain$warnings, 1L)
  warning <- plain$warnings[[1]]
  expect_identical(warning$items, 15L)
  expect_match(conditionMessage(warning), "15 items have non-zero values all equal")
  expect_match(conditionMessage(warning), "resolution = 1", fixed = TRUE)
  # The option silences it, and changes nothing else.
  old <- options(Korvanthel.sigmaGuard = FALSE)
  expect_no_warning(silenced <- lrclust(x, threads = 2, resolution = 0))
  options(old)
  expect_identical(silenced, plain$value)
  # The fault: the equal genes are a top-level branch of their own.
  top <- split(data$equal, cutree(plain$value, k = 2))
  expect_true(any(vapply(top, function(e) all(e) && sum(e) == 15, logical(1))))

  rounded <- guardWarnings(lrclust(x, threads = 2, resolution = 1))
  expect_length(rounded$warnings, 0L)
  # No branch near the top made only of the equal genes: they join others.
  for (k in 2:4) {
    onlyEqual <- vapply(split(data$equal, cutree(rounded$value, k = k)), all, logical(1))
    expect_false(any(onlyEqual), info = sprintf("k = %d", k))
  }
})

test_that("resolution is checked", {
  x <- matrix(1:12, 3)
  for (bad in list(-1, NA, Inf, "1", c(1, 2), numeric(0))) {
    expect_r_error(lrclust(x, resolution = bad), "'resolution' must be a single finite number")
  }
  # NULL is the default: the values choose.
  expect_identical(lrclust(x, resolution = NULL)$resolution, 1)
  if (requireNamespace("bluster", quietly = TRUE)) {
    expect_r_error(LRClustParam(resolution = -2), "'resolution' must be a single finite number")
    param <- LRClustParam(resolution = 1, cut.params = list(k = 2))
    counts <- equalCountGenes(60, 5, 40)$x
    expect_identical(as.vector(bluster::clusterRows(counts, param)),
                     as.vector(factor(cutree(lrclust(counts, resolution = 1), k = 2))))
  }
})

# Counts of `items` genes per group at the levels `mu` (negative-binomial of
# the given size, or Poisson when size is NULL), zeros added with the
# shares `dropout`.
countGroups <- function(items, mu, cells, size = NULL, dropout = 0) {
  level <- rep(mu, each = items)
  x <- if (is.null(size)) {
    matrix(stats::rpois(length(level) * cells, level), length(level), cells)
  } else {
    matrix(stats::rnbinom(length(level) * cells, mu = level, size = size), length(level), cells)
  }
  drop <- rep(rep_len(dropout, length(mu)), each = items)
  x[stats::runif(length(x)) < drop] <- 0
  list(x = x, truth = rep(seq_along(mu), each = items))
}

test_that("lrcut finds one group in homogeneous counts and the groups of separated ones", {
  cases <- list(
    list(name = "negative-binomial, one level", seed = 1, mu = 5, size = 2, expected = 1L),
    list(name = "negative-binomial, one level", seed = 2, mu = 5, size = 2, expected = 1L),
    list(name = "negative-binomial, one level", seed = 3, mu = 5, size = 2, expected = 1L),
    list(name = "negative-binomial, one low level", seed = 4, mu = 1, size = 1, expected = 1L),
    list(name = "Poisson with zeros, one level", seed = 5, mu = 3, dropout = 0.4,
         expected = 1L),
    list(name = "negative-binomial, three levels", seed = 6, mu = c(0.5, 4, 30), size = 1.5,
         expected = 3L),
    list(name = "Poisson with zeros, three groups", seed = 7, mu = c(1, 5, 20),
         dropout = c(0.5, 0.2, 0.6), expected = 3L)
  )
  for (case in cases) {
    set.seed(case$seed)
    sim <- countGroups(if (case$expected == 1L) 150 else 50, case$mu, 60, case$size,
                       if (is.null(case$dropout)) 0 else case$dropout)
    tree <- lrclust(sim$x, resolution = 1, threads = 2, diss = "none")
    cut <- lrcut(tree, sim$x)
    info <- sprintf("%s (seed %d)", case$name, case$seed)
    expect_identical(attr(cut, "nClusters"), case$expected, info = info)
    expect_gt(attr(cut, "calibration")$factor, 1)
    expect_length(attr(cut, "offCut"), 0L)
    expect_identical(as.integer(cut), leafNumbered(cutree(tree, k = attr(cut, "nClusters")), tree),
                     info = info)
    if (case$expected > 1L) expect_gte(adjustedRand(as.integer(cut), sim$truth), 0.9)
    # The same from the sparse forms of the counts, by columns and by rows.
    columns <- Matrix::Matrix(sim$x, sparse = TRUE)
    for (sparse in list(columns, methods::as(columns, "RsparseMatrix"))) {
      fromSparse <- lrcut(tree, sparse)
      expect_identical(as.integer(fromSparse), as.integer(cut), info = info)
      expect_equal(attr(fromSparse, "criterion"), attr(cut, "criterion"), tolerance = 1e-9)
      expect_equal(attr(fromSparse, "calibration"), attr(cut, "calibration"), tolerance = 1e-9)
    }
  }
})

test_that("the calibration factor is the largest eigenvalue of the scores' covariance", {
  # Values of known shape, many per item: the factor approaches that of the
  # distribution, 1 + excess / 2 for symmetric values.
  set.seed(9)
  laplace <- function(n) stats::rexp(n) * sample(c(-1, 1), n, replace = TRUE) + 10
  x <- matrix(laplace(40 * 400), 40, 400)
  tree <- lrclust(x, diss = "none", threads = 2)
  shape <- attr(lrcut(tree, x), "calibration")
  expect_equal(shape$kurtosis, 6, tolerance = 0.15)
  expect_equal(shape$factor, 1 + 3 / 2, tolerance = 0.15)
  # Skewed values: exponential, skewness 2, excess kurtosis 6; the matrix
  # [1, 2 / sqrt(2); 2 / sqrt(2), 4] has largest eigenvalue
  # (5 + sqrt(9 + 8)) / 2.
  x <- matrix(stats::rexp(40 * 400) + 1, 40, 400)
  tree <- lrclust(x, diss = "none", threads = 2)
  shape <- attr(lrcut(tree, x), "calibration")
  expect_equal(shape$skewness, 2, tolerance = 0.1)
  expect_equal(shape$factor, (5 + sqrt(17)) / 2, tolerance = 0.15)
})
