# The native clustering against the literal R version in helper-reference.R,
# and both against numbers worked out by hand.

test_that("the reference reproduces the worked numbers", {
  A <- ref_itemStats(c(0, 0, 2, 4))
  B <- ref_itemStats(c(0, 1, 3, 5))
  expect_identical(A[c("n", "z", "k", "mean", "var", "p0")],
                   list(n = 4L, z = 2L, k = 2L, mean = 3, var = 1, p0 = 0.5))
  expect_identical(B[c("n", "z", "k", "mean", "p0")],
                   list(n = 4L, z = 1L, k = 3L, mean = 3, p0 = 0.25))
  expect_equal(B$var, 8 / 3, tolerance = 1e-14)
  expect_equal(ref_loglike(A$n, A$z, A$k, A$var, A$p0), -5.610465789, tolerance = 1e-9)
  expect_equal(ref_loglike(B$n, B$z, B$k, B$var, B$p0), -7.977400058, tolerance = 1e-9)
  P <- ref_pool(A, B)
  expect_identical(P[c("n", "z", "k", "mean", "p0")],
                   list(n = 8L, z = 3L, k = 5L, mean = 3, p0 = 0.375))
  expect_equal(P$var, 2, tolerance = 1e-14)
  expect_equal(ref_loglike(P$n, P$z, P$k, P$var, P$p0), -14.12006652, tolerance = 1e-9)
  expect_equal(ref_ziDistance(B, A, TRUE), 0.5322006764, tolerance = 1e-9)
  expect_equal(ref_ziDistance(B, A, FALSE), 0.4628847083, tolerance = 1e-9)

  # One non-zero observation: sigma enters as -40.
  S <- ref_itemStats(c(0, 5))
  expect_equal(ref_loglike(S$n, S$z, S$k, S$var, S$p0), 37.19476711, tolerance = 1e-9)
  # The pooled zero share comes from the counts.
  expect_identical(ref_pool(ref_itemStats(c(0, 1)), ref_itemStats(c(0, 0, 0, 2)))$p0, 4 / 6)
  expect_identical(c(ref_mylog(1e-17), ref_mylog(1e-16)), c(-40, log(1e-16)))
  expect_true(is.nan(ref_mylog(-1)))
  # Equal values: a variance just below zero, kept as it is.
  expect_lt(ref_itemStats(c(0.1, 0.1, 0.1))$var, 0)
  expect_equal(ref_gaussDistance(1L, 3, 0, 1L, 7, 0), 2 * log(2) + 80, tolerance = 1e-14)

  # Leaf order of hand-built tables.
  chain <- rbind(c(-1L, -2L), c(1L, -3L), c(2L, -4L))
  expect_identical(ref_order(chain, 4L), 1:4)
  expect_identical(ref_order(chain[, 2:1], 4L), 4:1)
  pairs <- rbind(c(-1L, -2L), c(-3L, -4L), c(1L, 2L))
  expect_identical(ref_order(pairs, 4L), 1:4)
  pairs[3, ] <- c(2L, 1L)
  expect_identical(ref_order(pairs, 4L), c(3L, 4L, 1L, 2L))
  expect_identical(ref_order(rbind(c(-2L, -1L)), 2L), c(2L, 1L))

  # Reordering of hand-built tables: items on a line at 0, 1, 10, 11.
  line <- as.matrix(dist(c(0, 1, 10, 11)))
  dimnames(line) <- NULL
  cases <- list(
    list(rbind(c(-2L, -1L), c(-4L, -3L), c(1L, 2L)), line,
         rbind(c(-1L, -2L), c(-3L, -4L), c(1L, 2L)), 1:4),
    list(rbind(c(-2L, -1L), c(-3L, -4L), c(2L, 1L)), line,
         rbind(c(-2L, -1L), c(-4L, -3L), c(2L, 1L)), 4:1),
    list(rbind(c(-1L, -2L), c(-3L, 1L)), matrix(c(0, 2, 1, 2, 0, 1, 1, 1, 0), 3),
         rbind(c(-2L, -1L), c(-3L, 1L)), c(3L, 2L, 1L)),
    list(rbind(c(-1L, -2L), c(1L, -3L)), matrix(c(0, 2, 1, 2, 0, 1, 1, 1, 0), 3),
         rbind(c(-1L, -2L), c(1L, -3L)), 1:3),
    list(rbind(c(-1L, -2L), c(-3L, -4L), c(1L, 2L)), matrix(1, 4, 4) - diag(4),
         rbind(c(-1L, -2L), c(-3L, -4L), c(1L, 2L)), 1:4)
  )
  for (case in cases) {
    dim <- nrow(case[[2]])
    expect_identical(ref_reOrder(case[[2]], case[[1]], dim),
                     list(merge = case[[3]], order = case[[4]]))
  }
})

test_that("the native clustering reproduces the worked distances", {
  x <- c(0, 0, 2, 4, 0, 1, 3, 5)
  for (zi in c(TRUE, FALSE)) {
    res <- cpp_hclust(x, 2L, 4L, zi, FALSE)
    expected <- if (zi) 0.5322006764 else 0.4628847083
    expect_equal(res$diss, matrix(c(0, expected, expected, 0), 2), tolerance = 1e-9)
    expect_equal(res$height, expected, tolerance = 1e-9)
    expect_identical(res$merge, matrix(c(-1L, -2L), 1))
    expect_identical(res$order, 1:2)
  }
  # Single observations x, y: 2 log(|x - y| / 2) + 80; no zeros, so both
  # criteria agree up to rounding.
  for (zi in c(TRUE, FALSE)) {
    expect_equal(cpp_hclust(c(3, 7), 2L, 1L, zi)$height, 2 * log(2) + 80, tolerance = 1e-12)
    expect_identical(cpp_hclust(c(3, 3), 2L, 1L, zi)$height, 0)
  }
  # An all-zero item has no weight in the pooled mean: with zi the distance
  # to {5, 5, 5, 5} is 8 log 2 (the zero shares alone), without zi the
  # Gaussian sees mean 0 and variance 0 with count 4: 8 log 2.5 + 320.
  allZero <- c(0, 0, 0, 0, 5, 5, 5, 5)
  expect_equal(cpp_hclust(allZero, 2L, 4L, TRUE)$height, 8 * log(2), tolerance = 1e-12)
  expect_equal(cpp_hclust(allZero, 2L, 4L, FALSE)$height, 8 * log(2.5) + 320,
               tolerance = 1e-12)
  # Two all-zero items are at distance 0 with either criterion.
  for (zi in c(TRUE, FALSE)) expect_identical(cpp_hclust(numeric(6), 2L, 3L, zi)$height, 0)
  # Equal values (a variance a hair below zero) still give finite distances.
  constant <- c(0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 1, 2, 3)
  for (zi in c(TRUE, FALSE)) {
    res <- cpp_hclust(constant, 3L, 3L, zi)
    expect_true(all(is.finite(res$diss)))
    expect_identical(res$diss[1, 2], 0)
  }
})

test_that("no items, only NaN: every step joins the first two positions", {
  # With no observations every distance is NaN; the first entry of the
  # table is always the minimum, and the last position moves into slot 2.
  for (zi in c(TRUE, FALSE)) {
    res <- cpp_hclust(numeric(0), 4L, 0L, zi)
    expect_true(all(is.nan(res$diss[row(res$diss) != col(res$diss)])))
    expect_identical(diag(res$diss), numeric(4))
    expect_true(all(is.nan(res$height)))
    expect_identical(res$merge, rbind(c(-1L, -2L), c(-4L, 1L), c(-3L, 2L)))
    expect_identical(res$order, c(3L, 4L, 1L, 2L))
  }
})

test_that("hand-built ties and reorderings come out as worked out", {
  # Items {c - 1, c + 1} have variance 1, and two of them cost
  # 2 log(1 + delta^2 / 4) for centres delta apart: points on a line. With
  # centres 100, 101, 110, 111 both close pairs tie exactly and the later
  # pair in the scan, (3, 4), is merged first; then (1, 2).
  line <- c(99, 101, 100, 102, 109, 111, 110, 112)
  plain <- cpp_hclust(line, 4L, 2L, FALSE, FALSE)
  expect_equal(plain$height[1:2], rep(2 * log(1.25), 2), tolerance = 1e-14)
  expect_identical(plain$merge, rbind(c(-3L, -4L), c(-1L, -2L), c(1L, 2L)))
  expect_identical(plain$order, c(3L, 4L, 1L, 2L))
  # Reordering: d(3, 2) is the smallest end distance, both children turn.
  turned <- cpp_hclust(line, 4L, 2L, FALSE, TRUE)
  expect_identical(turned$merge, rbind(c(-4L, -3L), c(-2L, -1L), c(1L, 2L)))
  expect_identical(turned$order, 4:1)
  expect_identical(turned[c("diss", "height")], plain[c("diss", "height")])

  # Items 1 and 2 equal, item 3 equally far from both: the tie turns the
  # cluster, so the order is 3, 2, 1.
  tie <- cpp_hclust(c(100, 100, 105), 3L, 1L, FALSE, TRUE)
  expect_identical(tie$merge, rbind(c(-2L, -1L), c(-3L, 1L)))
  expect_identical(tie$order, c(3L, 2L, 1L))

  # Two pairs of equal items: all four end distances tie, nothing turns.
  pairs <- cpp_hclust(c(100, 100, 105, 105), 4L, 1L, FALSE, TRUE)
  expect_identical(pairs$merge, rbind(c(-3L, -4L), c(-1L, -2L), c(1L, 2L)))
  expect_identical(pairs$order, c(3L, 4L, 1L, 2L))

  # All distances equal: the first merge is of the last two positions.
  same <- cpp_hclust(rep(c(0, 1), 5), 5L, 2L, TRUE, FALSE)
  expect_identical(same$merge[1, ], c(-4L, -5L))
})

test_that("the native clustering matches the reference bit for bit", {
  set.seed(20240611)
  generators <- equivalenceGenerators()
  for (gen in names(generators)) {
    for (i in 1:12) {
      dim <- if (i == 1) 2L else if (i == 2) 40L else sample(2:25, 1)
      perItem <- if (i == 3) 0L else sample(1:6, 1)
      zi <- i %% 2 == 0
      reorder <- i %% 4 < 2
      x <- generators[[gen]](dim, perItem)
      expect_identical(cpp_hclust(x, dim, perItem, zi, reorder),
                       ref_cluster(x, dim, perItem, zi, reorder),
                       info = sprintf("%s, dim %d, perItem %d, zi %s, reorder %s",
                                      gen, dim, perItem, zi, reorder))
    }
  }
})

test_that("reordering changes only the orientation of merge rows", {
  set.seed(7)
  for (i in 1:10) {
    dim <- sample(3:30, 1)
    x <- as.double(sample(0:4, dim * 3, TRUE))
    plain <- cpp_hclust(x, dim, 3L, TRUE, FALSE)
    turned <- cpp_hclust(x, dim, 3L, TRUE, TRUE)
    expect_identical(turned[c("diss", "height")], plain[c("diss", "height")])
    expect_identical(t(apply(turned$merge, 1, sort)), t(apply(plain$merge, 1, sort)))
    expect_identical(turned$order, ref_order(turned$merge, dim))
  }
})

test_that("without zeros the zero-inflated distances are the Gaussian ones", {
  set.seed(11)
  x <- rnorm(15 * 5) + 10
  expect_equal(cpp_hclust(x, 15L, 5L, TRUE)$diss, cpp_hclust(x, 15L, 5L, FALSE)$diss,
               tolerance = 1e-10)
})

test_that("tables beyond a hundred items match the reference too", {
  set.seed(2)
  # Counts with many zeros and repeated items: long runs of tied distances.
  x <- as.double(rpois(130 * 3, 1))
  expect_identical(cpp_hclust(x, 130L, 3L, TRUE, TRUE), ref_cluster(x, 130L, 3L, TRUE, TRUE))
  y <- round(rnorm(150 * 2), 1)
  expect_identical(cpp_hclust(y, 150L, 2L, FALSE, FALSE)$diss,
                   ref_diss(ref_table(ref_allItemStats(y, 150L, 2L), FALSE)))
})
