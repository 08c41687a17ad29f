# Calls whose working set cannot fit fail before anything large is
# allocated, with a message that says what was asked for.
test_that("more items than memory allows fail early with the figures", {
  err <- tryCatch(lrclust(numeric(2e5), perItem = 1), error = identity)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "200000 items")
  # 200,000 items need the 8 n^2 bytes of the matrix, about 298 GB; with
  # diss = "dist" the 4 n^2 bytes of the working table or the result.
  expect_match(conditionMessage(err), "298\\.[0-9] GB")
  err <- tryCatch(lrclust(numeric(2e5), perItem = 1, diss = "dist"), error = identity)
  expect_match(conditionMessage(err), "149\\.[0-9] GB")
  expect_identical(lrclust(c(1, 2, 4), perItem = 1)$merge, rbind(c(-1L, -2L), c(-3L, 1L)))
})

test_that("the address-space limit of the process counts", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 30,000 items need about 6.7 GB, more than the 3 GB the child may map.
  code <- paste(
    "library(Korvanthel)",
    "x <- matrix(rpois(30000 * 4, 2), ncol = 4)",
    "res <- tryCatch(lrclust(x), error = conditionMessage)",
    "cat(res, '\\n')",
    "cat('alive', length(lrclust(x[1:30, ])$order), '\\n')",
    sep = "; "
  )
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- system(sprintf("ulimit -v 3000000 && %s -e %s 2>&1", rscript, shQuote(code)),
                intern = TRUE)
  expect_true(any(grepl("30000 items needs about 6\\.7 GB", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("alive 30", out)), info = paste(out, collapse = "\n"))
})
