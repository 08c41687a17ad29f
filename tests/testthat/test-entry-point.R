# The .Call entry point: argument conversion, limits, errors and the shape
# of the list it returns. These tests also run under valgrind, whose
# floating point need not match R's to the last bit, so they compare the
# entry point only with itself and with hand-worked numbers.

# Worked example: the criterion matters (zeros present).
twoItems <- c(0, 0, 2, 4, 0, 1, 3, 5)
# Four items on a line (see test-reference.R): reordering matters.
lineItems <- c(99, 101, 100, 102, 109, 111, 110, 112)

test_that("conversion failures are R errors of Rcpp's classes", {
  notCompatible <- "not compatible with requested type"
  single <- "expecting a single value"
  cases <- list(
    list(list(1:10, 2L, 5L, TRUE, FALSE), "Wrong R type for mapped vector",
         "std::invalid_argument"),
    list(list(rep(TRUE, 10), 2L, 5L, TRUE, FALSE), "Wrong R type for mapped vector",
         "std::invalid_argument"),
    list(list(complex(10), 2L, 5L, TRUE, FALSE), "Wrong R type for mapped vector",
         "std::invalid_argument"),
    list(list(as.raw(1:10), 2L, 5L, TRUE, FALSE), "Wrong R type for mapped vector",
         "std::invalid_argument"),
    list(list(NULL, 2L, 5L, TRUE, FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(letters, 2L, 5L, TRUE, FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(as.list(twoItems), 2L, 4L, TRUE, FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(twoItems, c(2, 3), 4L, TRUE, FALSE), single, "Rcpp::not_compatible"),
    list(list(twoItems, integer(0), 4L, TRUE, FALSE), single, "Rcpp::not_compatible"),
    list(list(twoItems, NULL, 4L, TRUE, FALSE), single, "Rcpp::not_compatible"),
    list(list(twoItems, "3", 4L, TRUE, FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, c(4L, 4L), TRUE, FALSE), single, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, "4", TRUE, FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, 4L, logical(0), FALSE), single, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, 4L, "TRUE", FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, 4L, TRUE, c(TRUE, FALSE)), single, "Rcpp::not_compatible"),
    list(list(twoItems, 2L, 4L, TRUE, list(TRUE)), notCompatible, "Rcpp::not_compatible"),
    # The last argument is converted first: its error is the one reported.
    list(list(1:10, 2L, 5L, TRUE, NULL), single, "Rcpp::not_compatible"),
    list(list(1:10, 2L, 5L, "yes", FALSE), notCompatible, "Rcpp::not_compatible"),
    list(list(twoItems, "a", NULL, TRUE, FALSE), single, "Rcpp::not_compatible"),
    list(list(NULL, NULL, "a", TRUE, FALSE), notCompatible, "Rcpp::not_compatible")
  )
  for (case in cases) {
    expect_cpp_error(do.call(cpp_hclust, case[[1]]), case[[2]], case[[3]],
                     info = paste(deparse(case[[1]], width.cutoff = 200), collapse = " "))
  }
  # The condition is a list of message, call and native stack trace.
  e <- caught(cpp_hclust(1:10, 2L, 5L))
  expect_named(unclass(e), c("message", "call", "cppstack"))
  expect_identical(tryCatch(cpp_hclust(NULL, 2L, 5L), "C++Error" = function(e) "caught"), "caught")
})

test_that("calls outside the driver's limits fail before it runs", {
  before <- cpp_hclust(lineItems, 4L, 2L, TRUE, TRUE)
  short <- c(1, 2, 3)
  cases <- list(
    list(list(twoItems, 1L, 4L), "'dim'"),
    list(list(twoItems, 0L, 4L), "'dim'"),
    list(list(twoItems, -3L, 4L), "'dim'"),
    list(list(twoItems, NA, 4L), "'dim'"),
    list(list(twoItems, NA_real_, 4L), "'dim'"),
    list(list(twoItems, 1L, -1L), "'dim'"),
    list(list(twoItems, 2L, -1L), "'perItem'"),
    list(list(twoItems, 2L, NA), "'perItem'"),
    list(list(twoItems, 2L, NA_integer_), "'perItem'"),
    list(list(twoItems, 2L, 1073741824L), "'perItem'.*2147483647"),
    list(list(twoItems, 65536L, 32768L), "'perItem'.*2147483647"),
    list(list(short, 2L, 2L), "'x'"),
    list(list(twoItems, 3L, 3L), "'x'"),
    list(list(short, .Machine$integer.max, 1L), "'x'"),
    list(list(numeric(0), 2L, 1L), "'x'")
  )
  for (case in cases) {
    args <- c(case[[1]], list(TRUE, FALSE))
    expect_cpp_error(do.call(cpp_hclust, args), case[[2]], "std::invalid_argument",
                     info = paste(deparse(case[[1]]), collapse = " "))
  }
  # Too large for the machine: refused before anything large is allocated.
  expect_cpp_error(cpp_hclust(numeric(0), .Machine$integer.max, 0L), "^std::bad_alloc$",
                   "std::bad_alloc")
  # The session goes on as before.
  expect_identical(cpp_hclust(lineItems, 4L, 2L, TRUE, TRUE), before)
})

test_that("scalars are coerced as R coerces them", {
  # Each call is the same as the canonical one below it.
  same <- list(
    list(list(twoItems, 2.9, 4L, TRUE, FALSE), list(twoItems, 2L, 4L, TRUE, FALSE)),
    list(list(twoItems, 2L, 4.99, TRUE, FALSE), list(twoItems, 2L, 4L, TRUE, FALSE)),
    list(list(twoItems[1:2], 2L, TRUE, TRUE, FALSE), list(twoItems[1:2], 2L, 1L, TRUE, FALSE)),
    list(list(twoItems, 2L, 4L, NA, FALSE), list(twoItems, 2L, 4L, TRUE, FALSE)),
    list(list(twoItems, 2L, 4L, 0.5, FALSE), list(twoItems, 2L, 4L, TRUE, FALSE)),
    list(list(twoItems, 2L, 4L, 0, FALSE), list(twoItems, 2L, 4L, FALSE, FALSE)),
    list(list(twoItems, 2L, 4L, -2L, FALSE), list(twoItems, 2L, 4L, TRUE, FALSE)),
    list(list(lineItems, 4L, 2L, FALSE, NA), list(lineItems, 4L, 2L, FALSE, TRUE)),
    list(list(lineItems, 4L, 2L, FALSE, 0L), list(lineItems, 4L, 2L, FALSE, FALSE)),
    list(list(lineItems, 4L, 2L, FALSE, 3), list(lineItems, 4L, 2L, FALSE, TRUE))
  )
  for (case in same) {
    expect_identical(do.call(cpp_hclust, case[[1]]), do.call(cpp_hclust, case[[2]]),
                     info = paste(deparse(case[[1]], width.cutoff = 200), collapse = " "))
  }
  # The switches do change the result on these data, so the above is no
  # accident.
  expect_false(identical(cpp_hclust(twoItems, 2L, 4L, TRUE), cpp_hclust(twoItems, 2L, 4L, FALSE)))
  expect_false(identical(cpp_hclust(lineItems, 4L, 2L, FALSE, TRUE)$merge,
                         cpp_hclust(lineItems, 4L, 2L, FALSE, FALSE)$merge))
})

test_that("the result is a bare list of four fresh objects", {
  set.seed(3)
  x <- as.double(rpois(9 * 4, 1))
  for (reorder in c(FALSE, TRUE)) {
    res <- cpp_hclust(x, 9L, 4L, TRUE, reorder)
    expect_identical(attributes(res), list(names = c("diss", "height", "merge", "order")))
    expect_identical(attributes(res$diss), list(dim = c(9L, 9L)))
    expect_type(res$diss, "double")
    expect_null(attributes(res$height))
    expect_type(res$height, "double")
    expect_length(res$height, 8)
    expect_identical(attributes(res$merge), list(dim = c(8L, 2L)))
    expect_type(res$merge, "integer")
    expect_null(attributes(res$order))
    expect_type(res$order, "integer")
    expect_identical(sort(res$order), 1:9)
    # Every item once, every step but the last once as a child of a later one.
    expect_identical(sort(res$merge[res$merge < 0]), -(9:1))
    expect_identical(sort(res$merge[res$merge > 0]), 1:7)
    for (s in seq_len(8)) expect_true(all(res$merge[s, ] < s))
  }
})

test_that("with two items the result is the pair's distance", {
  for (reorder in c(FALSE, TRUE)) {
    res <- cpp_hclust(twoItems, 2L, 4L, TRUE, reorder)
    d <- res$height
    expect_equal(d, 0.5322006764, tolerance = 1e-9)
    expect_identical(res$diss, matrix(c(0, d, d, 0), 2))
    expect_identical(res$merge, matrix(c(-1L, -2L), 1))
    expect_identical(res$order, 1:2)
  }
})

test_that("diss is exactly symmetric with a zero diagonal, NaN included", {
  x <- c(1, 2, NaN, 0, 0, 0, 3, 5, 0, 1, 1, 1, 2, 2, 9)
  res <- cpp_hclust(x, 5L, 3L, TRUE, TRUE)
  expect_true(any(is.nan(res$diss)))
  expect_identical(res$diss, t(res$diss))
  expect_identical(diag(res$diss), numeric(5))
})

test_that("only the first dim * perItem values are read, attributes are ignored", {
  set.seed(5)
  x <- as.double(sample(0:3, 6 * 3, TRUE))
  expected <- cpp_hclust(x, 6L, 3L, TRUE, TRUE)
  longer <- c(x, NaN, -1e300, 0, 17)
  expect_identical(cpp_hclust(longer, 6L, 3L, TRUE, TRUE), expected)
  dressed <- structure(matrix(x, 3), dimnames = list(letters[1:3], NULL), class = "myThing")
  expect_identical(cpp_hclust(dressed, 6L, 3L, TRUE, TRUE), expected)
  named <- setNames(x, seq_along(x))
  expect_identical(cpp_hclust(named, 6L, 3L, TRUE, TRUE), expected)
})

test_that("the caller's data and random-number state are left alone", {
  set.seed(9)
  x <- c(0, -0, 1, 2, NaN, 0.1, 0.1, 0.1, 4, 0, 0, 0)
  copy <- deep_copy(x)
  seed <- .Random.seed
  cpp_hclust(x, 4L, 3L, TRUE, TRUE)
  cpp_hclust(x, 4L, 3L, FALSE, FALSE)
  caught(cpp_hclust(x, 5L, 3L, TRUE, TRUE))
  caught(cpp_hclust(x, 4L, 3L, TRUE, "no"))
  expect_identical(x, copy)
  expect_identical(sign(1 / x[1:2]), c(1, -1))
  expect_identical(.Random.seed, seed)
  next1 <- runif(3)
  assign(".Random.seed", seed, envir = globalenv())
  expect_identical(runif(3), next1)
})
