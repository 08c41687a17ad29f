# Threads and the forms of the dissimilarities change nothing but where the
# work runs and what is returned.

# What lrclust() reports of the entry point's literal values: negatives as 0.
negativeAsZero <- function(v) {
  v[!is.na(v) & v < 0] <- 0
  v
}

# A dist object less the attributes that record how it was made.
withoutCall <- function(d) {
  attr(d, "call") <- NULL
  attr(d, "method") <- NULL
  d
}

test_that("every thread count and every form of diss give the same tree", {
  set.seed(11)
  # 700 items: merges and the fill are split between the threads.
  x <- matrix(as.double(rpois(700 * 5, 0.8)), ncol = 5,
              dimnames = list(sprintf("item%03d", 1:700), NULL))
  x[sample(length(x), 200)] <- 0
  threadCounts <- if (identical(Sys.getenv("NOT_CRAN"), "true")) 1:3 else 1:2
  for (zi in c(TRUE, FALSE)) for (reorder in c(FALSE, TRUE)) {
    expected <- cpp_hclust(as.vector(t(x)), 700L, 5L, zi, reorder)
    expected$height <- negativeAsZero(expected$height)
    expected$diss <- negativeAsZero(expected$diss)
    for (threads in threadCounts) {
      info <- sprintf("zi %s, reorder %s, %d threads", zi, reorder, threads)
      asMatrix <- lrclust(x, zi = zi, reorder = reorder, threads = threads, diss = "matrix",
                          resolution = 0)
      asDist <- lrclust(x, zi = zi, reorder = reorder, threads = threads, diss = "dist",
                        resolution = 0)
      asNone <- lrclust(x, zi = zi, reorder = reorder, threads = threads, diss = "none",
                        resolution = 0)
      for (tree in list(asMatrix, asDist, asNone)) {
        expect_identical(tree[c("merge", "height", "order")],
                         expected[c("merge", "height", "order")], info = info)
      }
      expect_identical(unname(asMatrix$diss), expected$diss, info = info)
      expect_identical(withoutCall(asDist$diss), withoutCall(as.dist(asMatrix$diss)), info = info)
      expect_null(asNone$diss)
    }
  }
})

test_that("a dist result carries the labels and works where R's dist does", {
  years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
                  dimnames = list(1749:1983, month.abb))[1:40, ]
  tree <- lrclust(years, diss = "dist")
  expect_s3_class(tree$diss, "dist")
  expect_identical(attr(tree$diss, "Labels"), rownames(years))
  expect_identical(attr(tree$diss, "Size"), 40L)
  expect_identical(as.matrix(tree$diss), lrclust(years, diss = "matrix")$diss)
  expect_length(cophenetic(tree), length(tree$diss))
})

test_that("threads and diss are checked", {
  cases <- list(
    list(quote(lrclust(1:6, perItem = 2, threads = 0)), "'threads' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = 2, threads = 1.5)), "'threads' must be a single whole number"),
    list(quote(lrclust(1:6, perItem = 2, threads = c(1, 2))), "'threads' must be a single"),
    list(quote(lrclust(1:6, perItem = 2, threads = NA)), "'threads' must be a single"),
    list(quote(lrclust(1:6, perItem = 2, diss = "full")), "'diss' must be one of"),
    list(quote(lrclust(1:6, perItem = 2, diss = NA)), "'diss' must be one of"),
    list(quote(wardMixture(1:6, perItem = 2, nClusters = 2, threads = -1)), "'threads' must be")
  )
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  withr_options <- options(Korvanthel.threads = 1L)
  on.exit(options(withr_options), add = TRUE)
  expect_identical(lrclust(c(0, 1, 3, 4, 9, 9), perItem = 2)$merge,
                   lrclust(c(0, 1, 3, 4, 9, 9), perItem = 2, threads = 2)$merge)
})

test_that("the tree records the threads its run was given, which change nothing else", {
  set.seed(5)
  # 300 items: work for 4 threads (one per 64 items), so that 2 are as asked.
  x <- matrix(as.double(rpois(300 * 4, 1.2)), ncol = 4)
  small <- x[1:127, ]
  parts <- function(tree) tree[setdiff(names(tree), c("call", "threads"))]
  old <- options(Korvanthel.threads = NULL)
  on.exit(options(old), add = TRUE)
  cases <- list(
    list(threads = 1, option = NULL, x = x, expected = 1L),
    list(threads = 2, option = NULL, x = x, expected = 2L),
    list(threads = 2, option = 1L, x = x, expected = 2L),
    list(threads = NULL, option = 2L, x = x, expected = 2L),
    list(threads = NULL, option = 1, x = x, expected = 1L),
    list(threads = 2, option = NULL, x = small, expected = 1L)
  )
  reference <- list()
  for (case in cases) {
    options(Korvanthel.threads = case$option)
    info <- sprintf("threads %s, option %s, %d items", format(case$threads),
                    format(case$option), nrow(case$x))
    for (diss in c("dist", "none")) {
      tree <- lrclust(case$x, threads = case$threads, diss = diss)
      expect_identical(tree$threads, case$expected, info = info)
      key <- paste(nrow(case$x), diss)
      if (is.null(reference[[key]])) reference[[key]] <- parts(tree)
      expect_identical(parts(tree), reference[[key]], info = info)
    }
  }
})

test_that("the option is checked where it is read, and named", {
  old <- options(Korvanthel.threads = NULL)
  on.exit(options(old), add = TRUE)
  for (bad in list(0L, 1.5, c(1, 2), NA, "2", TRUE)) {
    options(Korvanthel.threads = bad)
    expect_cpp_error(lrclust(c(0, 1, 3, 4, 9, 9), perItem = 2),
                     "the option 'Korvanthel.threads' must be a single whole number of at least 1",
                     "std::invalid_argument", info = deparse(bad))
    expect_cpp_error(wardMixture(c(0, 1, 3, 4, 9, 9), perItem = 2, nClusters = 2),
                     "the option 'Korvanthel.threads' must be", "std::invalid_argument",
                     info = deparse(bad))
    # A count given leaves the option unread.
    expect_identical(lrclust(c(0, 1, 3, 4, 9, 9), perItem = 2, threads = 1)$threads, 1L,
                     info = deparse(bad))
  }
})

test_that("more threads than the process may use cost neither time nor memory", {
  # Two items have work for one thread: a huge request gives the results,
  # and the memory figure, of one thread.
  x <- matrix(c(1, 2, 3, 5, 4, 1), nrow = 2)
  result <- function(tree) tree[c("diss", "height", "merge", "order")]
  for (threads in c(1e5, 1e6, .Machine$integer.max)) {
    expect_identical(result(lrclust(x, threads = threads)), result(lrclust(x, threads = 1)))
    expect_identical(wardMixture(x, nClusters = 1, threads = threads),
                     wardMixture(x, nClusters = 1, threads = 1))
  }
  needed <- function(dim, threads) {
    Korvanthel:::memoryFigures("lrclust:matrix", dim, 3, "dense", 1L, threads)[1]
  }
  expect_identical(needed(2, 1e5L), needed(2, 1L))
  # Many items: the figure is that of the cores the process may use, at
  # most one cache of count terms per core more than one thread's.
  many <- needed(1e5, .Machine$integer.max)
  expect_gte(many, needed(1e5, 1L))
  expect_lte(many - needed(1e5, 1L), parallel::detectCores() * 2^17)
})
