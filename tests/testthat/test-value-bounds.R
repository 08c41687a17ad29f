# The one native pass that checks lrclust()'s values gives what min() and
# max() give, over every kind of values it reads, and NaN for both as soon
# as one value is not finite, wherever that value lies.
test_that("the bounds of the values are those of min() and max()", {
  set.seed(3)
  long <- rnorm(10000)
  cases <- list(
    doubles = c(2.5, -1, 7), one = 4, integers = c(3L, -8L, 0L), logicals = c(TRUE, FALSE),
    # Extremes in the last of several chunks.
    long = c(long, 50, -50), longIntegers = c(seq_len(9000), -3L)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_identical(Korvanthel:::valueBounds(x), c(as.double(min(x)), as.double(max(x))),
                     info = name)
  }
  expect_identical(Korvanthel:::valueBounds(numeric(0)), c(0, 0))
})

test_that("any value that is not finite makes both bounds NaN", {
  base <- c(seq(0, 1, length.out = 9999), 2)
  bad <- list(NA_real_, NaN, Inf, -Inf)
  for (value in bad) for (at in c(1, 5000, 10000)) {
    x <- base
    x[at] <- value
    expect_identical(Korvanthel:::valueBounds(x), c(NaN, NaN), info = paste(value, at))
  }
  expect_identical(Korvanthel:::valueBounds(c(1L, NA, 3L)), c(NaN, NaN))
  expect_identical(Korvanthel:::valueBounds(c(TRUE, NA)), c(NaN, NaN))
  expect_error(Korvanthel:::valueBounds("a"), "'values' must be numeric")
})
