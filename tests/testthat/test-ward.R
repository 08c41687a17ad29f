test_that("wardMixture matches a mixture worked out by hand", {
  # Items {0, 2}, {10, 12}, {11, 13}: Ward costs n1 n2 / N (m1 - m2)^2 are
  # 100, 121 and 1, so items 2 and 3 merge; the centres are 1 and 11.5.
  # Squared deviations from the best centres: 2 + 2.5 + 2.5 = 7 over 6
  # observations.
  mix <- wardMixture(c(0, 2, 10, 12, 11, 13), 2, perItem = 2)
  expect_s3_class(mix, "wardMixture")
  expect_named(mix, c("mean", "sd", "proportion", "size", "cluster", "nearest"))
  expect_equal(mix$mean, c(1, 11.5))
  expect_equal(mix$sd, sqrt(7 / 6))
  expect_equal(mix$proportion, c(2, 4) / 6)
  expect_identical(mix$size, c(2L, 4L))
  expect_identical(mix$cluster, c(1L, 2L, 2L))
  expect_identical(mix$nearest, c(1L, 2L, 2L))

  same <- wardMixture(rbind(c(0, 2), c(10, 12), c(11, 13)), nClusters = 2)
  expect_identical(same, mix)
})

test_that("the Ward partition and the nearest-centre one are told apart", {
  # Single values 1, 3, 6, 10, 15; a merge costs n1 n2 / N (m1 - m2)^2.
  # 1 and 3 merge (2), then 6 and 10 (8, against 10.67 for {1, 3} and 6),
  # then {6, 10} and 15 (32.67, against 36 for {1, 3} and {6, 10}). The
  # centres are 2 and 31 / 3, and 6 lies 4 from the first, 4.33 from the
  # second: the Ward cluster of 6 is 2, its nearest centre 1.
  mix <- wardMixture(c(1, 3, 6, 10, 15), 2, perItem = 1)
  expect_identical(mix$cluster, c(1L, 1L, 2L, 2L, 2L))
  expect_identical(mix$nearest, c(1L, 1L, 1L, 2L, 2L))
  expect_equal(mix$mean, c(2, 31 / 3))
  expect_identical(mix$size, c(2L, 3L))
  expect_equal(mix$proportion, c(2, 3) / 5)
  # sd from the nearest centres: (1 + 1 + 16 + 0.11 + 21.78) / 5.
  expect_equal(mix$sd, sqrt((1 + 1 + 16 + (10 - 31 / 3)^2 + (15 - 31 / 3)^2) / 5))

  years <- sunspotYears()
  mix <- wardMixture(years, 3)
  expect_identical(names(mix$cluster), rownames(years))
  # The Ward clusters' observations are the sizes; the nearest-centre
  # groups differ.
  expect_identical(as.vector(tapply(rep(12L, nrow(years)), mix$cluster, sum)), mix$size)
  expect_identical(mix$size, c(672L, 1332L, 816L))
  expect_identical(tabulate(mix$nearest, 3) * 12L, c(564L, 1236L, 1020L))
  # The centres are the Ward clusters' means.
  expect_equal(mix$mean, as.vector(tapply(rowMeans(years), mix$cluster, mean)))
  # Each item's nearest centre, by its sum of squared deviations.
  cost <- sapply(mix$mean, function(centre) rowSums((years - centre)^2))
  expect_identical(unname(mix$nearest), max.col(-cost, ties.method = "first"))
})

test_that("print shows the mixture and both partitions", {
  mix <- wardMixture(sunspotYears(), 3)
  out <- capture.output(res <- withVisible(print(mix)))
  expect_false(res$visible)
  expect_match(out[1], "Ward clustering of 235 items into 3 clusters; common sd 22.33")
  expect_match(out[2], "mean +proportion +items +observations +nearestItems +nearestObservations")
  expect_match(out[3], "^1 +110.80 +0.238 +56 +672 +47 +564$")
  expect_match(out, "Ward clusters", all = FALSE)
})

test_that("mclust fits the mixture from these starting values", {
  needPackage("mclust")
  # 40 items of 10 values from two components, means 0 and 6, sd 1.
  set.seed(7)
  truth <- rep(c(0, 6), c(25, 15))
  x <- matrix(rnorm(40 * 10, mean = truth, sd = 1), 40)
  mix <- wardMixture(x, 2)
  start <- list(pro = mix$proportion, mean = mix$mean,
                variance = list(modelName = "E", d = 1, G = 2, sigmasq = mix$sd^2))
  fit <- mclust::emE(as.vector(x), parameters = start)
  # The log-likelihood of the values under a mixture, from its definition.
  loglik <- function(pro, mean, sd) {
    sum(log(rowSums(sapply(seq_along(pro), function(k) pro[k] * dnorm(as.vector(x), mean[k], sd)))))
  }
  before <- loglik(mix$proportion, mix$mean, mix$sd)
  expect_equal(fit$loglik, loglik(fit$parameters$pro, fit$parameters$mean,
                                  sqrt(fit$parameters$variance$sigmasq)), tolerance = 1e-8)
  expect_gte(fit$loglik, before)
  # Within three standard errors of the truth.
  expect_lt(max(abs(fit$parameters$mean - c(0, 6))), 0.2)
  expect_lt(max(abs(fit$parameters$pro - c(25, 15) / 40)), 0.05)
  expect_identical(unname(mix$cluster), rep(1:2, c(25, 15)))
})

test_that("one cluster gives the pooled mean, the population sd and proportion 1", {
  x <- matrix(c(3, 0, 7, 1, 2, 9, 4, 4, 8, 5, 0, 6), ncol = 3)
  mix <- wardMixture(x, 1)
  expect_equal(mix$mean, mean(x))
  expect_equal(mix$sd, sqrt(mean((x - mean(x))^2)))
  expect_identical(mix$proportion, 1)
  expect_identical(mix$cluster, rep(1L, 4))
  expect_identical(mix$nearest, rep(1L, 4))
  expect_identical(mix$size, 12L)
})

test_that("an item equally close to two centres goes to the lower cluster", {
  # Both items have mean 1, so with a centre per item both centres are 1.
  mix <- wardMixture(c(0, 2, 1, 1), 2, perItem = 2)
  expect_identical(mix$nearest, c(1L, 1L))
  expect_identical(mix$cluster, c(1L, 2L))
  expect_equal(mix$mean, c(1, 1))
})

test_that("wardMixture rejects bad arguments by name", {
  x <- c(0, 2, 10, 12, 11, 13)
  cases <- list(
    list(quote(wardMixture(x, perItem = 2)), "'nClusters' is required"),
    list(quote(wardMixture(x, 0, perItem = 2)), "'nClusters' must be a single whole number from 1 to 3"),
    list(quote(wardMixture(x, 4, perItem = 2)), "'nClusters'"),
    list(quote(wardMixture(x, 1.5, perItem = 2)), "'nClusters'"),
    list(quote(wardMixture(x, NA, perItem = 2)), "'nClusters'"),
    list(quote(wardMixture(x, "2", perItem = 2)), "'nClusters'"),
    list(quote(wardMixture(x, c(1, 2), perItem = 2)), "'nClusters'"),
    list(quote(wardMixture(x, 2)), "'perItem' is required"),
    list(quote(wardMixture(letters, 2, perItem = 2)), "'x' must be"),
    list(quote(wardMixture(c(x, NA, 1), 2, perItem = 2)), "'x' must not contain"),
    list(quote(wardMixture(x, 1, perItem = 6)), "at least 2 items")
  )
  before <- x
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_identical(x, before)
})

test_that("the Ward entry point checks its limits", {
  call <- function(...) .Call("Korvanthel_Cpp_ward", ..., PACKAGE = "Korvanthel")
  expect_error(call(c(0, 2, 4), 3L, 1L, 0L), class = "std::invalid_argument")
  expect_error(call(c(0, 2, 4), 3L, 1L, 4L), "'nClusters'")
  expect_error(call(c(0, 2), 3L, 1L, 1L), "'x' must hold", class = "std::invalid_argument")
  expect_error(call(1:3, 3L, 1L, 1L), "Wrong R type for mapped vector")
  expect_error(call(c(0, 2, 4), 3L, 1L, "1"), "not compatible with requested type",
               ignore.case = TRUE, class = "Rcpp::not_compatible")
})
