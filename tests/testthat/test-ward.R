test_that("wardMixture matches a mixture worked out by hand", {
  # Items {0, 2}, {10, 12}, {11, 13}: Ward costs n1 n2 / N (m1 - m2)^2 are
  # 100, 121 and 1, so items 2 and 3 merge; the centres are 1 and 11.5.
  # Squared deviations from the best centres: 2 + 2.5 + 2.5 = 7 over 6
  # observations.
  mix <- wardMixture(c(0, 2, 10, 12, 11, 13), perItem = 2, nClusters = 2)
  expect_named(mix, c("mean", "sd", "proportion", "membership", "size"))
  expect_equal(mix$mean, c(1, 11.5))
  expect_equal(mix$sd, sqrt(7 / 6))
  expect_equal(mix$proportion, c(2, 4) / 6)
  expect_identical(mix$membership, c(1L, 2L, 2L))
  expect_identical(mix$size, c(2L, 4L))

  same <- wardMixture(rbind(c(0, 2), c(10, 12), c(11, 13)), nClusters = 2)
  expect_identical(same, mix)
})

test_that("one cluster gives the pooled mean, the population sd and proportion 1", {
  x <- matrix(c(3, 0, 7, 1, 2, 9, 4, 4, 8, 5, 0, 6), ncol = 3)
  mix <- wardMixture(x, nClusters = 1)
  expect_equal(mix$mean, mean(x))
  expect_equal(mix$sd, sqrt(mean((x - mean(x))^2)))
  expect_identical(mix$proportion, 1)
  expect_identical(mix$membership, rep(1L, 4))
  expect_identical(mix$size, 12L)
})

test_that("an item equally close to two centres goes to the lower cluster", {
  # Both items have mean 1, so with a centre per item both centres are 1.
  mix <- wardMixture(c(0, 2, 1, 1), perItem = 2, nClusters = 2)
  expect_identical(mix$membership, c(1L, 1L))
  expect_equal(mix$mean, c(1, 1))
})

test_that("wardMixture rejects bad arguments by name", {
  x <- c(0, 2, 10, 12, 11, 13)
  cases <- list(
    list(quote(wardMixture(x, perItem = 2)), "'nClusters' is required"),
    list(quote(wardMixture(x, perItem = 2, nClusters = 0)), "'nClusters' must be a single whole number from 1 to 3"),
    list(quote(wardMixture(x, perItem = 2, nClusters = 4)), "'nClusters'"),
    list(quote(wardMixture(x, perItem = 2, nClusters = 1.5)), "'nClusters'"),
    list(quote(wardMixture(x, perItem = 2, nClusters = NA)), "'nClusters'"),
    list(quote(wardMixture(x, perItem = 2, nClusters = "2")), "'nClusters'"),
    list(quote(wardMixture(x, perItem = 2, nClusters = c(1, 2))), "'nClusters'"),
    list(quote(wardMixture(x, nClusters = 2)), "'perItem' is required"),
    list(quote(wardMixture(letters, perItem = 2, nClusters = 2)), "'x' must be"),
    list(quote(wardMixture(c(x, NA, 1), perItem = 2, nClusters = 2)), "'x' must not contain"),
    list(quote(wardMixture(x, perItem = 6, nClusters = 1)), "at least 2 items")
  )
  before <- x
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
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
