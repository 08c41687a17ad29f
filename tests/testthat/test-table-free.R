# lrclust agglomerates without a table; the entry point keeps the engines'
# table. The two must agree bit for bit in every result and form of diss.

test_that("lrclust without a table gives the entry point's results in every form", {
  set.seed(20240612)
  generators <- equivalenceGenerators()
  for (gen in names(generators)) {
    for (i in 1:6) {
      # Long rows as well as short: the candidates a row keeps run out.
      dim <- if (i == 1) 2L else if (i <= 3) sample(150:260, 1) else sample(3:40, 1)
      perItem <- sample(1:6, 1)
      zi <- i %% 2 == 0
      reorder <- i %% 3 == 0
      x <- generators[[gen]](dim, perItem)
      # lrclust takes values of moderate magnitude only (the C++ tests cover
      # NaN and overflowing criteria).
      x[is.na(x)] <- 0
      x <- pmin(pmax(x, -1e100), 1e100)
      raw <- cpp_hclust(x, dim, perItem, zi, reorder)
      items <- matrix(x, dim, perItem, byrow = TRUE)
      info <- sprintf("%s, dim %d, perItem %d, zi %s, reorder %s", gen, dim, perItem, zi, reorder)
      for (form in c("matrix", "dist", "none")) {
        tree <- lrclust(items, zi = zi, reorder = reorder, diss = form, resolution = 0)
        expect_identical(tree$merge, raw$merge, info = info)
        expect_identical(tree$order, raw$order, info = info)
        expect_identical(tree$height, negativeAsZero(raw$height), info = info)
        expected <- switch(form,
          matrix = negativeAsZero(raw$diss),
          dist = negativeAsZero(raw$diss[lower.tri(raw$diss)]),
          none = NULL)
        got <- tree$diss
        if (form == "dist") got <- as.vector(got)
        if (form == "matrix") dimnames(got) <- NULL
        expect_identical(got, expected, info = paste(info, form))
      }
    }
  }
})

test_that("the memory check asks under a kilobyte per item for diss = 'none'", {
  needs <- function(dim, form) {
    Korvanthel:::memoryFigures(paste0("lrclust:", form), dim, 20, "dense", 1L, threads = 2L)[1]
  }
  n <- 1e6
  expect_lt(needs(n, "none"), 160 * n + 1000 * n)
  expect_gt(needs(n, "dist"), 4 * n^2)
  expect_gt(needs(n, "matrix"), 8 * n^2)
})
